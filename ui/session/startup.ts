// A kiosk left alone must come back on its own: at every start the UI signs in where it
// was signed in before and picks the music up where it stopped, with nobody at the screen.
// The local library needs nothing to sign in; a music server needs the sign-in the host
// keeps when the operator ticked "Sign in automatically on this kiosk". Without it, the
// sign-in screen shows as before, and the queue resumes once somebody signs in.
import { invokeOr } from '../foundation/bridge';
import { storedLocalChoice, storedServerConfig } from '../foundation/settings';
import type { PlayerEngine } from '../playback/player_engine';
import type { PlaybackPoint } from '../playback/player_types';
import { resumeStorage, type ResumeKeeper, type ResumePoint, type SignedInTo } from '../playback/resume_point';
import { connect, LOCAL_NOT_RESPONDING, SERVER_SILENT, SERVER_UNREACHABLE } from './connect';
import type { LibrarySession, SignIn } from './session';
import { retryDelay } from '../screen/useLoad';

// Failures that heal by themselves (a music server that boots slower than the kiosk after
// a power cut); a refused password does not, and is not sent again and again.
const PASSING = new Set([SERVER_UNREACHABLE, SERVER_SILENT, LOCAL_NOT_RESPONDING]);

export const START_TROUBLE = "Couldn't reach the music. Trying again by itself; or sign in here.";

type KeptSignIn = { url: string; username: string; password: string };

const isKept = (v: unknown): v is KeptSignIn =>
  typeof v === 'object' &&
  v !== null &&
  ['url', 'username', 'password'].every((k) => typeof (v as Record<string, unknown>)[k] === 'string');

export type StartupDeps = {
  session: LibrarySession;
  engine: Pick<PlayerEngine, 'resume' | 'setVolume' | 'getSnapshot' | 'toggleMute' | 'cycleRepeat'>;
  keeper: Pick<ResumeKeeper, 'signedIn' | 'signOut' | 'hold' | 'resumed'>;
  read?: () => Promise<ResumePoint | null>;
  readSignIn?: () => Promise<unknown>;
  connect?: typeof connect;
  /** Starts the page over (the page's own reload unless given). */
  reload?: () => void;
};

export class Startup {
  /** The point read at start, until its playback is picked up. */
  private pending: ResumePoint | null = null;
  private stopWaiting: (() => void) | null = null;
  private retryTimer: ReturnType<typeof setTimeout> | undefined;
  private failures = 0;

  constructor(private readonly deps: StartupDeps) {}

  /**
   * Once, at page load: signs in by itself when it can; the session then stops "starting".
   * When what it signs in to does not answer yet, it keeps trying in the background while
   * the sign-in screen shows, until it succeeds or somebody signs in there.
   */
  async begin(): Promise<void> {
    const { session } = this.deps;
    try {
      const point = await (this.deps.read ?? resumeStorage.read)();
      this.pending = point;
      if (!point?.source) return;
      let kept: KeptSignIn | null = null;
      if (point.source !== 'local') {
        const read = await (this.deps.readSignIn ?? (() => invokeOr<unknown>('signin_read', {}, () => null)))();
        if (!isKept(read)) return;
        kept = read;
      }
      await this.signInAgain(point, kept);
    } finally {
      session.finishStarting();
    }
  }

  private async signInAgain(point: ResumePoint, kept: KeptSignIn | null): Promise<void> {
    try {
      const { clients, signedInTo } = await (this.deps.connect ?? connect)({
        source: point.source!,
        url: kept?.url ?? '',
        username: kept?.username ?? '',
        password: kept?.password ?? '',
        path: point.path || storedLocalChoice.read().path || '',
        // As the operator left it: the address is kept on the device only when asked.
        rememberServer: storedServerConfig.read() !== null,
      });
      if (this.pending !== point) return; // signed in on the screen meanwhile
      await this.signedIn(clients, signedInTo);
    } catch (e) {
      if (this.pending !== point || !(e instanceof Error) || !PASSING.has(e.message)) {
        this.deps.session.noteStartTrouble(null);
        return;
      }
      this.deps.session.noteStartTrouble(START_TROUBLE);
      this.retryTimer = setTimeout(() => void this.signInAgain(point, kept), retryDelay(++this.failures));
    }
  }

  /** After a sign-in, by itself or on the sign-in screen: the music picks up where it was. */
  async signedIn(clients: SignIn, to: SignedInTo): Promise<void> {
    const point = this.pending;
    this.pending = null;
    clearTimeout(this.retryTimer);
    this.deps.session.noteStartTrouble(null);
    if (point) this.applyPrefs(point);
    const music = point && (point.queue.length > 0 || point.radio) ? point : null;
    // Until it plays, the point on disk stays the one read: a restart meanwhile resumes it.
    if (music) this.deps.keeper.hold(music);
    await this.deps.session.signIn(clients);
    this.deps.keeper.signedIn(to);
    if (music) this.whenPlayable(music);
  }

  private applyPrefs(point: ResumePoint): void {
    const { engine } = this.deps;
    engine.setVolume(point.volume);
    if (engine.getSnapshot().muted !== point.muted) engine.toggleMute();
    for (let i = 0; i < 3 && engine.getSnapshot().repeat !== point.repeat; i++) engine.cycleRepeat();
  }

  /**
   * Local songs stream once the scan has found their files again: the playback waits for
   * the scan that sign-in started to end well (a folder that is missing keeps it waiting
   * for a scan that finds it). Server songs and stations need nothing more.
   */
  private whenPlayable(point: PlaybackPoint): void {
    const { session, engine } = this.deps;
    const needsScan = point.queue.some((s) => s.source === 'local');
    const play = () => {
      engine.resume(point);
      this.deps.keeper.resumed();
    };
    if (!needsScan || !session.getSnapshot().local) return play();
    const startRevision = session.getSnapshot().revision;
    this.stopWaiting?.();
    const check = () => {
      const now = session.getSnapshot();
      // A catalogue kept from before while the folder is missing is not playable yet.
      if (now.revision === startRevision || now.scan.phase !== 'done') return;
      this.stopWaiting?.();
      this.stopWaiting = null;
      play();
    };
    this.stopWaiting = session.subscribe(check);
  }

  /** Back to the sign-in screen: the next start does not sign in by itself; the queue stays. */
  async changeSource(): Promise<void> {
    await this.deps.keeper.signOut();
    (this.deps.reload ?? (() => window.location.reload()))();
  }

  stop(): void {
    this.stopWaiting?.();
    clearTimeout(this.retryTimer);
  }
}
