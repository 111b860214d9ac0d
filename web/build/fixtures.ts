// Build settings for tests: a distinct host for every setting, so that a source that lands in
// the wrong directive or position shows up in the expected texts.
export function rawSettings(overrides: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    QB_SERVICE_ORIGIN: 'https://service.test',
    QB_IMAGE_HOST_GAME_DATA: 'https://game-data.test',
    QB_IMAGE_HOST_COMMUNITY: 'https://community.test',
    QB_IMAGE_HOST_STATS: 'https://stats.test',
    QB_IMAGE_HOST_WEB: 'https://web.test',
    QB_REALTIME_WS: 'wss://realtime.test',
    QB_REALTIME_REST: 'https://realtime-rest.test',
    QB_DEV_SERVER_ORIGIN: 'http://127.0.0.1:5199',
    ipcOrigin: 'http://ipc.test',
    ...overrides,
  };
}
