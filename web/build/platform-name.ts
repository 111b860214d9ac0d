// The static pages name the operating system in a few texts ("Linux desktop"). The markup holds
// a placeholder that the build fills with the platform name of the build settings, the same
// name the native side and the page scripts use.
export const PLATFORM_NAME_PLACEHOLDER = '%PLATFORM_NAME%';

export function fillPlatformName(html: string, platformName: string): string {
  return html.replaceAll(PLATFORM_NAME_PLACEHOLDER, platformName);
}
