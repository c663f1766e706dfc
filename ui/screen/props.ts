// The shell's contract with every screen it shows.
import type { Album, Artist } from '../library/types';
import type { NavCallbacks } from './navigation';

/** What every screen is handed: the navigation callbacks and the content of its view. */
export type ScreenProps = NavCallbacks & {
  title: string;
  album: Album | null;
  artist: Artist | null;
  genre: string | null;
  year: string | null;
  /** Grows each time search is opened. */
  searchReset: number;
};
