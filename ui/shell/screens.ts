// Every view of the main layout, in one table. A new screen is one entry here and one
// folder of its own; the shell takes titles, icons, tab visibility and the component from
// this table and nothing else.
import { lazy, type ComponentType, type LazyExoticComponent } from 'react';
import type { IconName } from '../components/Icon';
import type { Features, TabId } from '../foundation/settings';
import type { TopLevelView, ViewId } from '../screen/navigation';
import type { ScreenProps } from '../screen/props';

export type ScreenEntry = {
  id: ViewId;
  title: string;
  icon: IconName;
  /** The features switch that shows the view as a tab; views without one are not tabs. */
  tabSetting?: keyof Features;
  component: LazyExoticComponent<ComponentType<ScreenProps>>;
};

/** A screen exported by name, loaded when first shown. */
const screen = (load: () => Promise<ComponentType<ScreenProps>>) => lazy(() => load().then((component) => ({ default: component })));
const browse = () => import('../browse');

export const SCREENS: readonly ScreenEntry[] = [
  { id: 'home', title: 'Home', icon: 'home', tabSetting: 'tabHome', component: screen(async () => (await browse()).HomeScreen) },
  { id: 'newest', title: 'Newest', icon: 'newest', tabSetting: 'tabNewest', component: screen(async () => (await browse()).NewestScreen) },
  { id: 'artists', title: 'Artists', icon: 'artists', tabSetting: 'tabArtists', component: screen(async () => (await browse()).ArtistsScreen) },
  { id: 'albums', title: 'Albums', icon: 'albums', tabSetting: 'tabAlbums', component: screen(async () => (await browse()).AllAlbumsScreen) },
  { id: 'genres', title: 'Genres', icon: 'genres', tabSetting: 'tabGenres', component: screen(async () => (await browse()).GenresScreen) },
  { id: 'years', title: 'Years', icon: 'years', tabSetting: 'tabYears', component: screen(async () => (await browse()).YearsScreen) },
  { id: 'shuffle', title: 'Random', icon: 'shuffle', tabSetting: 'tabRandom', component: screen(async () => (await browse()).RandomScreen) },
  { id: 'favorites', title: 'Auto DJ', icon: 'favorites', tabSetting: 'autoDj', component: screen(async () => (await import('../autodj/AutoDjScreen')).AutoDjScreen) },
  { id: 'playlists', title: 'Playlists', icon: 'playlists', tabSetting: 'savedPlaylists', component: screen(async () => (await import('../playlists/PlaylistsScreen')).PlaylistsScreen) },
  { id: 'radio', title: 'Radio', icon: 'radio', tabSetting: 'radio', component: screen(async () => (await import('../radio/RadioScreen')).RadioScreen) },
  { id: 'search', title: 'Search', icon: 'search', component: screen(async () => (await import('../search/SearchScreen')).SearchScreen) },
  { id: 'album-detail', title: 'Album', icon: 'albums', component: screen(async () => (await browse()).AlbumDetailScreen) },
  { id: 'artist-detail', title: 'Artist', icon: 'artists', component: screen(async () => (await browse()).ArtistDetailScreen) },
  { id: 'genre-detail', title: 'Genre', icon: 'genres', component: screen(async () => (await browse()).GenreDetailScreen) },
  { id: 'year-detail', title: 'Year', icon: 'years', component: screen(async () => (await browse()).YearDetailScreen) },
];

const BY_ID = new Map(SCREENS.map((s) => [s.id, s]));

export function screenOf(id: ViewId): ScreenEntry {
  return BY_ID.get(id)!;
}

const isOn = (features: Features, entry: ScreenEntry) =>
  entry.tabSetting !== undefined && features[entry.tabSetting] === true;

/**
 * The top bar's tabs: the browse tabs that are on, in `tabOrder` (ids missing from it last,
 * in base order), then Radio, always last.
 */
export function visibleTabs(features: Features): ScreenEntry[] {
  const browse = SCREENS.filter((s) => s.tabSetting && s.id !== 'radio' && isOn(features, s));
  const rank = (id: ViewId) => {
    const at = features.tabOrder.indexOf(id as TabId);
    return at < 0 ? Number.MAX_SAFE_INTEGER : at;
  };
  // Array.prototype.sort is stable, so ties keep base order.
  const ordered = [...browse].sort((a, b) => rank(a.id) - rank(b.id));
  const radio = screenOf('radio');
  return isOn(features, radio) ? [...ordered, radio] : ordered;
}

/** Where to go when the current tab view was switched off; null to stay. */
export function fallbackView(view: ViewId, features: Features): TopLevelView | null {
  const entry = screenOf(view);
  if (!entry.tabSetting || isOn(features, entry)) return null;
  const first = SCREENS.find((s) => s.tabSetting && s.id !== 'radio' && isOn(features, s));
  // With every tab off, "home" stays on screen without a tab of its own.
  const target = (first?.id ?? 'home') as TopLevelView;
  return target === view ? null : target;
}
