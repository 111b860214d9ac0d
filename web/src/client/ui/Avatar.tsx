import { useState } from 'preact/hooks';
import { safeImageUrl } from '../images';
import { initialsFor } from './format';

export type AvatarSize = 'small' | 'medium' | 'large';

export interface AvatarProps {
  src: string | null | undefined;
  label: string;
  size?: AvatarSize;
  class?: string;
}

// A picture from an allowed image host, or the label's initials in the same frame when there is
// no safe picture or it fails to load. An address that is not safe is never requested at all.
export function Avatar({ src, label, size = 'medium', class: extra }: AvatarProps) {
  const url = safeImageUrl(src ?? null);
  const base = `icon-avatar icon-avatar-${size}${extra ? ` ${extra}` : ''}`;
  if (url === null) return <Initials base={base} label={label} />;
  // Keyed by the address: a failure belongs to the picture that failed, and any change of
  // address, including a return to one that failed earlier, starts a fresh attempt.
  return <Picture key={url} url={url} base={base} label={label} />;
}

// The initials are drawn by the style sheet from an attribute rather than written as text: they
// are decoration, and as text they would count as part of the visible label of the button that
// holds the avatar, which then no longer matches that button's accessible name.
function Initials({ base, label }: { base: string; label: string }) {
  return (
    <span
      class={`${base} icon-avatar-fallback`}
      aria-hidden="true"
      data-initials={initialsFor(label)}
    />
  );
}

function Picture({ url, base, label }: { url: string; base: string; label: string }) {
  const [failed, setFailed] = useState(false);
  if (failed) return <Initials base={base} label={label} />;
  return (
    <img
      class={base}
      src={url}
      alt=""
      referrerpolicy="no-referrer"
      onError={() => setFailed(true)}
    />
  );
}
