// Remote pictures may come only from the image hosts that the workspace's content policy
// allows; any other address would be blocked by the web view anyway, so it is not rendered.
const ALLOWED_IMAGE_HOSTS: ReadonlySet<string> = new Set(__QB_SETTINGS__.imageHosts);

export function safeImageUrl(
  value: string | null | undefined,
  allowedHosts: ReadonlySet<string> = ALLOWED_IMAGE_HOSTS,
): string | null {
  if (typeof value !== 'string') return null;
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    return null;
  }
  return url.protocol === 'https:' && allowedHosts.has(url.hostname) ? url.href : null;
}
