// Build settings the page scripts may read, written in by the build (see build/settings.ts).
declare const __QB_SETTINGS__: {
  readonly version: string;
  readonly websiteUrl: string;
  readonly imageHosts: readonly string[];
  readonly realtime: { readonly ws: string; readonly rest: string };
  // The operating system's name in texts: "Linux" or "Windows".
  readonly platformName: 'Linux' | 'Windows';
};
