// Saved playlists: on the music server when every song can live there, else on this device
// (under "vx:playlists", newest first, each with full copies of its songs).
import { storedPlaylists } from '../foundation/settings';
import type { PlaylistSummary, Song } from '../library/types';

export type DevicePlaylist = { id: string; name: string; createdAt: string; songs: Song[] };

export type PlaylistEntry = PlaylistSummary & { source: 'device' | 'server' };

export type PlaylistClient = {
  readonly hasNav: boolean;
  getPlaylists(): Promise<PlaylistSummary[]>;
  getPlaylist(id: string): Promise<Song[]>;
  createPlaylist(name: string, songIds: string[]): Promise<string>;
  deletePlaylist(id: string): Promise<void>;
};

const isDevicePlaylist = (v: unknown): v is DevicePlaylist =>
  typeof v === 'object' && v !== null && typeof (v as DevicePlaylist).id === 'string' && Array.isArray((v as DevicePlaylist).songs);

export function devicePlaylists(): DevicePlaylist[] {
  return (storedPlaylists.read() as unknown[]).filter(isDevicePlaylist);
}

function newId(): string {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  return `dev-${Date.now()}-${Math.floor(Math.random() * 1_000_000)}`;
}

/** The device when there is no server or any song is local (it cannot live on the server). */
export function saveTarget(client: Pick<PlaylistClient, 'hasNav'> | null, songs: readonly Song[]): 'device' | 'server' {
  if (!client?.hasNav) return 'device';
  return songs.some((s) => s.source === 'local') ? 'device' : 'server';
}

const summaryOf = (p: DevicePlaylist): PlaylistEntry => ({
  id: p.id,
  name: p.name,
  songCount: p.songs.length,
  duration: p.songs.reduce((sum, s) => sum + (s.duration ?? 0), 0),
  changed: p.createdAt,
  source: 'device',
});

/** Device playlists first, then the server's; a failing server leaves the device list. */
export async function listPlaylists(client: PlaylistClient | null): Promise<PlaylistEntry[]> {
  const device = devicePlaylists().map(summaryOf);
  if (!client?.hasNav) return device;
  try {
    const server = await client.getPlaylists();
    return [...device, ...server.map((p) => ({ ...p, source: 'server' as const }))];
  } catch {
    return device;
  }
}

export async function savePlaylist(client: PlaylistClient | null, name: string, songs: readonly Song[]): Promise<void> {
  if (saveTarget(client, songs) === 'server') {
    await client!.createPlaylist(name, songs.map((s) => s.id));
    return;
  }
  const playlist: DevicePlaylist = { id: newId(), name, createdAt: new Date().toISOString(), songs: songs.map((s) => ({ ...s })) };
  storedPlaylists.write([playlist, ...devicePlaylists()]);
}

export async function loadPlaylist(client: PlaylistClient | null, entry: PlaylistEntry): Promise<Song[]> {
  if (entry.source === 'server' && client) return client.getPlaylist(entry.id);
  return devicePlaylists().find((p) => p.id === entry.id)?.songs ?? [];
}

export async function deletePlaylist(client: PlaylistClient | null, entry: PlaylistEntry): Promise<void> {
  if (entry.source === 'server' && client) {
    await client.deletePlaylist(entry.id);
    return;
  }
  storedPlaylists.write(devicePlaylists().filter((p) => p.id !== entry.id));
}
