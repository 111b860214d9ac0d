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
  // The failure is remembered with the address that failed, so a new address gets a fresh
  // image at once instead of inheriting the old failure.
  const [failedUrl, setFailedUrl] = useState<string | null>(null);
  const base = `icon-avatar icon-avatar-${size}${extra ? ` ${extra}` : ''}`;
  if (url === null || url === failedUrl) {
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
      onError={() => setFailedUrl(url)}
    />
  );
}
