import { useSyncExternalStore } from 'react';
import { onFeaturesChanged, readFeatures, type Features } from './features';

// readFeatures builds a fresh object each time; React needs the same one until a change.
let snapshot: Features | null = null;
onFeaturesChanged(() => {
  snapshot = null;
});

function currentFeatures(): Features {
  snapshot ??= readFeatures();
  return snapshot;
}

/** The settings, re-rendering the caller after every saveFeatures. */
export function useFeatures(): Features {
  return useSyncExternalStore(onFeaturesChanged, currentFeatures);
}
