import { useSyncExternalStore } from 'react';
import { loadCustomStations, loadFavoriteStations, onStationsChanged, type CustomStation, type Station } from './stations';

export type StationLists = { custom: CustomStation[]; favorites: Station[] };

let snapshot: StationLists | null = null;
onStationsChanged(() => {
  snapshot = null;
});

function currentLists(): StationLists {
  snapshot ??= { custom: loadCustomStations(), favorites: loadFavoriteStations() };
  return snapshot;
}

/** Custom and favourite stations, re-rendering the caller after each change. */
export function useStations(): StationLists {
  return useSyncExternalStore(onStationsChanged, currentLists);
}
