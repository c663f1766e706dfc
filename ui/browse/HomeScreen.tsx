import type { ScreenProps } from '../screen/props';
import { useLibraryRevision, useSessionState } from '../session/SessionProvider';
import { useLoad } from '../screen/useLoad';
import { AlbumGrid } from '../components/AlbumGrid';
import { Button } from '../components/Button';
import { CardGrid } from '../components/CardGrid';
import { CoverImage } from '../components/CoverImage';
import { mapLocalAlbum } from '../library/local_library_client';
import { useLibrary } from '../library/LibraryProvider';
import type { Album, Starred } from '../library/types';
import type { HistoryAlbum } from '../playback/play_history';
import { usePlayHistory } from '../playback/usePlayHistory';
import { lookupAlbumSnippet } from './album_snippet';
import { bioText } from './bio_text';
import styles from './home.module.css';

const SHELF = 8;
const SHELF_POOL = 12;
const LOCAL_SHELF = 16;
const FEATURE_BIO = 240;
const DAY_MS = 86_400_000;

export const dayNumber = (now: number) => Math.floor(now / DAY_MS);
export const pickOfTheDay = <T,>(items: readonly T[], now: number): T | undefined =>
  items.length > 0 ? items[dayNumber(now) % items.length] : undefined;

const EMPTY_CARDS = [
  ['Featured artists from your library will appear here', 'An artist of the day, with a photo and a short bio'],
  ['Featured albums from your library will appear here', 'A spotlight album with a pick of the day'],
  ['Your most-played albums will appear here', 'The things you keep coming back to'],
  ['Your recently played albums will appear here', 'A quick pick-up where you left off'],
] as const;

export function HomeScreen({ onOpenAlbum, onOpenArtist, onNavigate }: ScreenProps) {
  const client = useLibrary();
  const revision = useLibraryRevision();
  const { local } = useSessionState();
  const history = usePlayHistory();
  const now = Date.now();

  const starred = useLoad(`home:starred:${revision}`, async (signal): Promise<Starred> => {
    try {
      return await client.getStarred({ signal });
    } catch {
      return { song: [], album: [], artist: [] };
    }
  });
  const featured = starred.data ? pickOfTheDay(starred.data.artist, now) : undefined;
  const spotlight = starred.data ? pickOfTheDay(starred.data.album, now) : undefined;
  const bio = useLoad(`home:bio:${featured?.id ?? ''}`, async (signal) => bioText((await client.getArtistInfo(featured!.id, { signal }))?.biography, FEATURE_BIO), {
    enabled: featured !== undefined,
  });
  const snippet = useLoad(`home:snippet:${spotlight?.id ?? ''}`, () => lookupAlbumSnippet(spotlight!.name, spotlight!.artist ?? ''), {
    enabled: spotlight !== undefined,
  });
  const localShelf = useLoad(
    `home:local:${revision}`,
    async (signal) => (await local!.getAlbums({ signal })).slice(0, LOCAL_SHELF).map(mapLocalAlbum),
    { enabled: !client.hasNav && local !== null },
  );

  const available = (a: HistoryAlbum) => (a.source === 'local' ? client.hasLocal || local !== null : client.hasNav);
  const shelf = (albums: HistoryAlbum[]): Album[] => albums.slice(0, SHELF_POOL).filter(available).slice(0, SHELF);
  const popular = shelf(history.popular);
  const recent = shelf(history.recent);
  const localAlbums = !client.hasNav ? (localShelf.data ?? []) : [];
  const loading = starred.status === 'loading' || (localShelf.status === 'loading' && !client.hasNav && local !== null);
  const empty = !loading && !featured && !spotlight && popular.length === 0 && recent.length === 0 && localAlbums.length === 0;

  if (empty) {
    return (
      <div className={styles.page}>
        <section className={styles.welcome}>
          <h1 className={styles.welcomeTitle}>Your music will appear here</h1>
          <p className={styles.welcomeText}>
            Vellumox fills this home screen in as soon as it finds your library. Add a server or a local music folder to get started. The shelves
            below light up as you collect and play music.
          </p>
        </section>
        <CardGrid min={220} fit>
          {EMPTY_CARDS.map(([title, line]) => (
            <div key={title} className={styles.hint}>
              <p className={styles.hintTitle}>{title}</p>
              <p className={styles.hintLine}>{line}</p>
            </div>
          ))}
        </CardGrid>
      </div>
    );
  }

  return (
    <div className={styles.page}>
      {(featured || spotlight) && (
        <CardGrid min={360} fit className={styles.features}>
          {featured && (
            <section className={styles.feature}>
              <div className={styles.featureImage}>
                <CoverImage src={client.getCoverUrl(featured.id, 900)} alt={featured.name} icon="artists" eager />
              </div>
              <div className={styles.featureText}>
                <p className={styles.kicker}>Featured Artist</p>
                <h2 className={styles.featureTitle}>{featured.name}</h2>
                {bio.data && <p className={styles.featureBio}>{bio.data}</p>}
                <Button variant="primary" onClick={() => onOpenArtist(featured)}>
                  View Artist
                </Button>
              </div>
            </section>
          )}
          {spotlight && (
            <section className={styles.feature}>
              <div className={styles.featureImage}>
                <CoverImage src={client.getCoverUrl(spotlight.coverArt || spotlight.id, 400)} alt={spotlight.name} eager />
              </div>
              <div className={styles.featureText}>
                <p className={styles.kicker}>Spotlight Album</p>
                <h2 className={styles.featureTitle}>{spotlight.name}</h2>
                <p className={styles.featureBio}>{spotlight.artist}</p>
                {snippet.data?.snippet && <p className={styles.featureBio}>{snippet.data.snippet}</p>}
                <Button variant="primary" onClick={() => onOpenAlbum(spotlight)}>
                  Open Album
                </Button>
              </div>
            </section>
          )}
        </CardGrid>
      )}
      {popular.length > 0 && <AlbumGrid title="Popular" albums={popular} onOpen={onOpenAlbum} />}
      {recent.length > 0 && <AlbumGrid title="Recently Played" albums={recent} onOpen={onOpenAlbum} />}
      {localAlbums.length > 0 && (
        <section>
          <AlbumGrid title="Your Local Library" albums={localAlbums} onOpen={onOpenAlbum} />
          <Button variant="ghost" onClick={() => onNavigate('albums')}>
            Browse all
          </Button>
        </section>
      )}
    </div>
  );
}
