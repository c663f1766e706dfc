// Every local-storage key the kiosk UI uses. Nothing else in the UI spells a key.
export const STORAGE_KEYS = {
  features: 'vx:features',
  prefs: 'vx:prefs',
  local: 'vx:local',
  serverConfig: 'vx2.server.config',
  localBase: 'vx:local.base',
  queueBase: 'vx:queue.base',
  queueUrls: 'vx:queue.urls',
  credits: 'vx:credits',
  resume: 'vx:resume',
  playHistory: 'vx:playHistory',
  playlists: 'vx:playlists',
  radioCustom: 'vx:radio.custom',
  radioFavorites: 'vx:radio.favorites',
  albumSnippet: 'vx:albumSnippet',
  warmupArtDone: 'vx:warmup.art.done',
  warmupArtDismissed: 'vx:warmup.art.dismissed',
  debugIdleMs: 'vx:debug.idleMs',
} as const;

export type StorageKey = (typeof STORAGE_KEYS)[keyof typeof STORAGE_KEYS];
