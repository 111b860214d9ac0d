import { useEffect, useState } from 'preact/hooks';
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
// no safe picture or it fails to load.
export function Avatar({ src, label, size = 'medium', class: extra }: AvatarProps) {
  const url = safeImageUrl(src ?? null);
  const [failed, setFailed] = useState(false);
  // A new picture gets a fresh chance: an earlier failure belongs to the old address.
  useEffect(() => setFailed(false), [url]);
  const base = `icon-avatar icon-avatar-${size}${extra ? ` ${extra}` : ''}`;
  if (url === null || failed) {
    return (
      <span class={`${base} icon-avatar-fallback`} aria-hidden="true">
        {initialsFor(label)}
      </span>
    );
  }
  return (
    <img
      key={url}
      class={base}
      src={url}
      alt=""
      referrerpolicy="no-referrer"
      onError={() => setFailed(true)}
    />
  );
}
