// Navigation as state: the kiosk has no address bar. Pure, so the guard and the back
// stack are tested without a browser.
import { TAB_IDS } from '../foundation/settings/features';
import type { Album, Artist } from '../library/types';

export const TOP_LEVEL_VIEWS = [...TAB_IDS, 'radio', 'search'] as const;
export const DETAIL_VIEWS = ['album-detail', 'artist-detail', 'genre-detail', 'year-detail'] as const;

export type TopLevelView = (typeof TOP_LEVEL_VIEWS)[number];
export type DetailView = (typeof DETAIL_VIEWS)[number];
export type ViewId = TopLevelView | DetailView;

/** A tap that opens a detail can be followed by a synthetic click on the new screen. */
export const GHOST_TAP_MS = 350;

export type NavState = {
  view: ViewId;
  /** Top-level views visited so far, in first-visit order; each keeps its state while hidden. */
  mounted: TopLevelView[];
  album: Album | null;
  artist: Artist | null;
  genre: string | null;
  year: string | null;
  back: ViewId[];
  lastNavAt: number;
  /** Grows each time search is opened; the search screen clears itself on a change. */
  searchReset: number;
  lyricsOpen: boolean;
};

export function initialNav(now: number): NavState {
  return {
    view: 'home',
    mounted: ['home'],
    album: null,
    artist: null,
    genre: null,
    year: null,
    back: [],
    lastNavAt: now,
    searchReset: 0,
    lyricsOpen: false,
  };
}

export type Detail =
  | { view: 'album-detail'; album: Album }
  | { view: 'artist-detail'; artist: Artist }
  | { view: 'genre-detail'; genre: string }
  | { view: 'year-detail'; year: string };

export type NavAction =
  | { type: 'navigate'; view: TopLevelView; now: number }
  | { type: 'open'; detail: Detail; now: number }
  | { type: 'back'; now: number }
  | { type: 'lyrics'; open: boolean };

export const isDetailView = (v: ViewId): v is DetailView => (DETAIL_VIEWS as readonly string[]).includes(v);

const withMounted = (mounted: TopLevelView[], view: ViewId) =>
  isDetailView(view) || mounted.includes(view) ? mounted : [...mounted, view];

export function navReducer(s: NavState, a: NavAction): NavState {
  switch (a.type) {
    case 'navigate':
      return {
        ...s,
        view: a.view,
        mounted: withMounted(s.mounted, a.view),
        album: null,
        artist: null,
        genre: null,
        year: null,
        back: [],
        lastNavAt: a.now,
        searchReset: a.view === 'search' ? s.searchReset + 1 : s.searchReset,
        lyricsOpen: false,
      };
    case 'open': {
      if (a.now - s.lastNavAt < GHOST_TAP_MS) return s;
      const { view, ...content } = a.detail;
      return { ...s, ...content, view, back: [...s.back, s.view], lastNavAt: a.now, lyricsOpen: false };
    }
    case 'back': {
      if (a.now - s.lastNavAt < GHOST_TAP_MS) return s;
      const view = s.back.at(-1) ?? 'albums';
      return { ...s, view, mounted: withMounted(s.mounted, view), back: s.back.slice(0, -1), lastNavAt: a.now };
    }
    case 'lyrics':
      return s.lyricsOpen === a.open ? s : { ...s, lyricsOpen: a.open };
  }
}

/** The callbacks every screen is handed. */
export type NavCallbacks = {
  onNavigate: (view: TopLevelView) => void;
  onOpenAlbum: (album: Album) => void;
  onOpenArtist: (artist: Artist) => void;
  onOpenGenre: (genre: string) => void;
  onOpenYear: (year: string) => void;
  onBack: () => void;
};
