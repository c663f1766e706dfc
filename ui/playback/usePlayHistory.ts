import { useSyncExternalStore } from 'react';
import { mostPlayed, onPlayHistoryChanged, PLAY_HISTORY_LIMIT, recentlyPlayed, type HistoryAlbum } from './play_history';

/** Every album of the play history in both shelf orders; a screen filters and cuts them. */
export type PlayHistoryShelves = { popular: HistoryAlbum[]; recent: HistoryAlbum[] };

// Read once per change: React needs the same object until the history changes.
let snapshot: PlayHistoryShelves | null = null;
onPlayHistoryChanged(() => {
  snapshot = null;
});

function currentShelves(): PlayHistoryShelves {
  snapshot ??= { popular: mostPlayed(PLAY_HISTORY_LIMIT), recent: recentlyPlayed(PLAY_HISTORY_LIMIT) };
  return snapshot;
}

/** The play history's shelves, re-rendering the caller after every recorded play and clear. */
export function usePlayHistory(): PlayHistoryShelves {
  return useSyncExternalStore(onPlayHistoryChanged, currentShelves);
}
