// Custom and favourite stations (kept in local storage), lookup by id across all
// stations, and the station list published to guests' phones.
import {
  storedCustomStations,
  storedFavoriteStations,
  type StoredCustomStation,
} from '../foundation/settings';
import { randomBase36 } from '../foundation/base36';
import { PRESET_STATIONS, type Station } from './presets';
import { createListeners, type Listener } from '../foundation/listeners';

export type { Station } from './presets';
export type CustomStation = StoredCustomStation;
export type PublishedStation = { id: string; name: string; genre: string };

export const CUSTOM_GENRE = 'Custom';

const listeners = createListeners('station');

/** Told after every change to custom or favourite stations (the radio screen, the guest link). */
export function onStationsChanged(listener: Listener): () => void {
  return listeners.subscribe(listener);
}

const changed = listeners.notify;

export function loadCustomStations(): CustomStation[] {
  return storedCustomStations.read();
}

/** Favourites; one stored without a genre reads with the empty genre. */
export function loadFavoriteStations(): Station[] {
  return storedFavoriteStations.read();
}

/** The name a custom station gets when none is given: the host part of its address. */
function nameFromAddress(url: string): string {
  return url.replace(/^https?:\/\//i, '').split('/')[0] || 'My Station';
}

export function addCustomStation(name: string, url: string): CustomStation {
  const address = url.trim();
  const station: CustomStation = {
    id: `custom-${Date.now().toString(36)}-${randomBase36(4)}`,
    name: name.trim() || nameFromAddress(address),
    url: address,
  };
  storedCustomStations.write([...loadCustomStations(), station]);
  changed();
  return station;
}

export function removeCustomStation(id: string): CustomStation[] {
  const list = loadCustomStations().filter((s) => s.id !== id);
  storedCustomStations.write(list);
  changed();
  return list;
}

/** Removes the favourite with the station's id, or adds the station as one. */
export function toggleFavorite(station: { id: string; name: string; url: string; genre?: string }): Station[] {
  const favorites = loadFavoriteStations();
  const list = favorites.some((f) => f.id === station.id)
    ? favorites.filter((f) => f.id !== station.id)
    : [
        ...favorites,
        { id: station.id, name: station.name, url: station.url, genre: station.genre || CUSTOM_GENRE },
      ];
  storedFavoriteStations.write(list);
  changed();
  return list;
}

export function removeFavorite(id: string): Station[] {
  const list = loadFavoriteStations().filter((f) => f.id !== id);
  storedFavoriteStations.write(list);
  changed();
  return list;
}

/** A preset first, then a favourite, then a custom station (with the genre "Custom"). */
export function findStation(id: string): Station | undefined {
  const preset = PRESET_STATIONS.find((s) => s.id === id);
  if (preset) return { ...preset };
  const favorite = loadFavoriteStations().find((s) => s.id === id);
  if (favorite) return favorite;
  const custom = loadCustomStations().find((s) => s.id === id);
  return custom ? { ...custom, genre: CUSTOM_GENRE } : undefined;
}

/** Presets, favourites, then custom stations, without addresses; the first of an id wins. */
export function publishedStations(): PublishedStation[] {
  const all = [
    ...PRESET_STATIONS,
    ...loadFavoriteStations(),
    ...loadCustomStations().map((s) => ({ ...s, genre: CUSTOM_GENRE })),
  ];
  const seen = new Set<string>();
  const out: PublishedStation[] = [];
  for (const { id, name, genre } of all) {
    if (id === '' || seen.has(id)) continue;
    seen.add(id);
    out.push({ id, name, genre });
  }
  return out;
}
