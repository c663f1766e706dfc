// The counting words of the browse screens.
/** "1 song", "2 songs", "1,000 songs". */
export const counted = (n: number, one: string, many = `${one}s`) => `${n.toLocaleString()} ${n === 1 ? one : many}`;

export const albumsText = (n: number) => counted(n, 'album');
export const songsText = (n: number) => counted(n, 'song');
export const albumsAndSongs = (albums: number, songs: number) => `${albumsText(albums)} · ${songsText(songs)}`;

/** m:ss, or h:mm:ss from an hour. */
export function durationText(seconds: number | undefined): string {
  const s = Math.max(0, Math.round(seconds ?? 0));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${ss}` : `${m}:${ss}`;
}

export function shuffled<T>(items: readonly T[], random: () => number = Math.random): T[] {
  const out = [...items];
  for (let i = out.length - 1; i > 0; i--) {
    const j = Math.floor(random() * (i + 1));
    [out[i], out[j]] = [out[j], out[i]];
  }
  return out;
}
