// Starred songs, albums and artists on the music source: the Auto DJ picks. Toggles show
// at once and are taken back when the source refuses them.
import { sourceFailures } from '../library/source_failures';
import type { Song, SourceName } from '../library/types';
import type { FavoriteState, PlayerClient } from './player_types';

export const NO_FAVORITES: FavoriteState = Object.freeze({
  favoriteSongs: [],
  favoriteIds: new Set<string>(),
  favoriteAlbumIds: new Set<string>(),
  favoriteArtistIds: new Set<string>(),
});

export type FavoritesHost = {
  client(): PlayerClient | null;
  get(): FavoriteState;
  set(patch: Partial<FavoriteState>): void;
};

const ids = (items: readonly { id?: unknown }[]) =>
  new Set(items.map((x) => x.id).filter((id): id is string => typeof id === 'string' && id !== ''));

function flipped(set: ReadonlySet<string>, id: string, on: boolean): Set<string> {
  const next = new Set(set);
  if (on) next.add(id);
  else next.delete(id);
  return next;
}

export class Favorites {
  constructor(private readonly host: FavoritesHost) {}

  async refresh(): Promise<void> {
    const client = this.host.client();
    if (!client) return this.host.set(NO_FAVORITES);
    try {
      const starred = await client.getStarred();
      if (this.host.client() !== client) return;
      // A source that could not answer keeps what it had: an outage is not an unstar.
      const failed = new Set<SourceName>(sourceFailures(starred).map((f) => f.source));
      const had = this.host.get();
      const kept = had.favoriteSongs.filter((s) => failed.has(s.source ?? 'navidrome'));
      const songs = [...starred.song, ...kept];
      const union = (old: ReadonlySet<string>, items: readonly { id?: unknown }[]) =>
        failed.size > 0 ? new Set([...old, ...ids(items)]) : ids(items);
      this.host.set({
        favoriteSongs: songs,
        favoriteIds: ids(songs),
        favoriteAlbumIds: union(had.favoriteAlbumIds, starred.album),
        favoriteArtistIds: union(had.favoriteArtistIds, starred.artist),
      });
    } catch {
      // The old lists stay; Auto DJ keeps working from them.
    }
  }

  async toggleSong(song: Song): Promise<void> {
    const client = this.host.client();
    if (!client || !song.id) return;
    const on = !this.host.get().favoriteIds.has(song.id);
    this.setSongs([song], on);
    try {
      await (on ? client.star({ id: song.id }) : client.unstar({ id: song.id }));
    } catch {
      // Only take it back if nothing changed it since.
      if (this.host.get().favoriteIds.has(song.id) === on) this.setSongs([song], !on);
    }
  }

  async toggleAlbum(albumId: string): Promise<void> {
    const client = this.host.client();
    if (!client || !albumId) return;
    const on = !this.host.get().favoriteAlbumIds.has(albumId);
    this.flipAlbum(albumId, on);
    try {
      const songs = (await client.getAlbum(albumId)).song ?? [];
      await this.mark(client, on, { albumId });
      for (const s of songs) await this.mark(client, on, { id: s.id });
      if (this.host.client() === client) this.setSongs(songs, on);
    } catch {
      if (this.host.get().favoriteAlbumIds.has(albumId) === on) this.flipAlbum(albumId, !on);
    }
  }

  async toggleArtist(artistId: string): Promise<void> {
    const client = this.host.client();
    if (!client || !artistId) return;
    const on = !this.host.get().favoriteArtistIds.has(artistId);
    this.flipArtist(artistId, on);
    try {
      const albums = (await client.getArtist(artistId)).album;
      const withSongs: { id: string; songs: Song[] }[] = [];
      for (const album of albums) withSongs.push({ id: album.id, songs: (await client.getAlbum(album.id)).song ?? [] });
      await this.mark(client, on, { artistId });
      for (const album of withSongs) {
        await this.mark(client, on, { albumId: album.id });
        for (const s of album.songs) await this.mark(client, on, { id: s.id });
      }
      if (this.host.client() !== client) return;
      let albumIds = new Set(this.host.get().favoriteAlbumIds);
      for (const album of withSongs) albumIds = flipped(albumIds, album.id, on);
      this.host.set({ favoriteAlbumIds: albumIds });
      this.setSongs(
        withSongs.flatMap((a) => a.songs),
        on,
      );
    } catch {
      if (this.host.get().favoriteArtistIds.has(artistId) === on) this.flipArtist(artistId, !on);
    }
  }

  private mark(client: PlayerClient, on: boolean, target: { id: string } | { albumId: string } | { artistId: string }) {
    return on ? client.star(target) : client.unstar(target);
  }

  private flipAlbum(id: string, on: boolean): void {
    this.host.set({ favoriteAlbumIds: flipped(this.host.get().favoriteAlbumIds, id, on) });
  }

  private flipArtist(id: string, on: boolean): void {
    this.host.set({ favoriteArtistIds: flipped(this.host.get().favoriteArtistIds, id, on) });
  }

  /** Adds the songs to the favourites (once each) or removes them. */
  private setSongs(songs: readonly Song[], on: boolean): void {
    const { favoriteSongs, favoriteIds } = this.host.get();
    const wanted = songs.filter((s) => typeof s.id === 'string' && s.id !== '');
    const changed = new Set(wanted.map((s) => s.id));
    if (on) {
      const added = new Map<string, Song>();
      for (const s of wanted) if (!favoriteIds.has(s.id) && !added.has(s.id)) added.set(s.id, s);
      this.host.set({
        favoriteSongs: [...favoriteSongs, ...added.values()],
        favoriteIds: new Set([...favoriteIds, ...changed]),
      });
    } else {
      this.host.set({
        favoriteSongs: favoriteSongs.filter((s) => !changed.has(s.id)),
        favoriteIds: new Set([...favoriteIds].filter((id) => !changed.has(id))),
      });
    }
  }
}
