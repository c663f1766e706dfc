// The composition root's long-lived parts, made once per page outside React: the credit
// system (whose pulse key must be the first key listener) and the player engine with its
// one audio element. React trees come and go around them; they stay.
import { CreditSystem } from '../credits/credit_system';
import { PlayerEngine } from '../playback/player_engine';
import type { AudioLike } from '../playback/player_types';
import { ResumeKeeper } from '../playback/resume_point';
import { ArtWarmup } from '../shell/art_warmup';
import { LibrarySession } from '../session/session';
import { Startup } from '../session/startup';

export type AppServices = {
  credits: CreditSystem;
  engine: PlayerEngine;
  /** The clients sign-in produced and the watcher of local scans. */
  session: LibrarySession;
  /** The first launch's cover prefetch; the options restart it after the art cache is cleared. */
  warmup: ArtWarmup;
  /** Keeps where playback stands, for a restart. */
  keeper: ResumeKeeper;
  /** Signs in by itself at start, as before a restart, and picks the music up. */
  startup: Startup;
  /** Detaches everything and pauses the audio element; for the page going away. */
  stop(): void;
};

export type ServiceOptions = {
  /** Where the pulse key is listened for. */
  target?: Window;
  /** The element songs and stations play through; a new one when absent. */
  audio?: AudioLike;
};

export function createServices({ target = window, audio }: ServiceOptions = {}): AppServices {
  const credits = new CreditSystem();
  const stopCredits = credits.start(target);
  const engine = new PlayerEngine({ audio: audio ?? new Audio(), credits });
  const stopEngine = engine.start();
  const session = new LibrarySession(engine);
  const warmup = new ArtWarmup();
  const keeper = new ResumeKeeper(engine);
  const stopKeeper = keeper.start();
  const startup = new Startup({ session, engine, keeper });
  void startup.begin();
  return {
    credits,
    engine,
    session,
    warmup,
    keeper,
    startup,
    stop() {
      startup.stop();
      stopKeeper();
      warmup.stop();
      session.stop();
      stopEngine();
      stopCredits();
    },
  };
}
