import { useEffect, useState } from 'react';
import type { SignIn } from '../session/session';
import { useSessionState } from '../session/SessionProvider';
import { useLoad } from '../screen/useLoad';
import { Button } from '../components/Button';
import { Icon } from '../components/Icon';
import { bootstrap } from '../foundation/bootstrap';
import { hasBridge, invokeHost, invokeOr } from '../foundation/bridge';
import { storedLocalChoice, storedServerConfig, type MusicSource } from '../foundation/settings';
import type { SignedInTo } from '../playback/resume_point';
import { BUILT_IN_VERSION, loadAppVersion } from '../foundation/version';
import { MAX_LENGTH, TouchTextField, useTextModel } from '../input';
import { OptionsDialog } from '../options/OptionsDialog';
import wordmark from '../../guest/logo-wordmark.png';
import { connect, SERVER_UNREACHABLE, SignInError } from '../session/connect';
import styles from './SignInScreen.module.css';

const SOURCES: readonly { id: MusicSource; label: string; hint: string }[] = [
  { id: 'navidrome', label: 'Server', hint: 'Your music on your server' },
  { id: 'local', label: 'Local Library', hint: 'Music files on this device' },
  { id: 'both', label: 'Both', hint: 'Server + local files together' },
];

const MANUAL_PATH_HINT = 'Enter the folder path manually (e.g. C:Music or /home/me/Music).';

type Props = {
  onSignedIn: (clients: SignIn, to: SignedInTo) => Promise<void>;
  onArtCacheCleared: () => void;
};

/** Where the music lives, asked at every start; the password is never kept. */
export function SignInScreen({ onSignedIn, onArtCacheCleared }: Props) {
  const remembered = storedServerConfig.read();
  const [source, setSource] = useState<MusicSource>(() => storedLocalChoice.read().source ?? 'navidrome');
  const address = useTextModel(remembered?.url ?? '');
  const username = useTextModel(remembered?.username ?? '');
  const password = useTextModel('');
  const folder = useTextModel(storedLocalChoice.read().path ?? '');
  const [remember, setRemember] = useState(remembered !== null);
  const [autoSignIn, setAutoSignIn] = useState(false);
  // Ticked when the host already keeps a sign-in for this kiosk.
  useEffect(() => {
    let live = true;
    void invokeOr<unknown>('signin_read', {}, () => null).then((kept) => live && kept !== null && setAutoSignIn(true));
    return () => {
      live = false;
    };
  }, []);
  const [showPassword, setShowPassword] = useState(false);
  const [focusUser, setFocusUser] = useState(0);
  const [focusPassword, setFocusPassword] = useState(0);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [hint, setHint] = useState<string | null>(null);
  const [optionsOpen, setOptionsOpen] = useState(false);
  const version = useLoad('app-version', () => loadAppVersion());
  const { startTrouble } = useSessionState();

  const usesServer = source !== 'local';
  const usesLocal = source !== 'navidrome';

  const choose = (id: MusicSource) => {
    setSource(id);
    setError(null);
    storedLocalChoice.update({ source: id });
  };

  const browse = async () => {
    setHint(null);
    if (!hasBridge() || !bootstrap().native) {
      setHint(MANUAL_PATH_HINT);
      return;
    }
    try {
      const picked = await invokeHost<unknown>('pick_music_folder');
      if (typeof picked === 'string' && picked !== '') {
        folder.replace(picked);
        storedLocalChoice.update({ path: picked });
      }
    } catch {
      setHint(MANUAL_PATH_HINT);
    }
  };

  const submit = async () => {
    if (busy) return;
    setBusy(true);
    setError(null);
    setHint(null);
    const form = {
      source,
      url: address.read().value,
      username: username.read().value,
      password: password.read().value,
      path: folder.read().value,
      rememberServer: remember,
    };
    try {
      const { clients, signedInTo } = await connect(form);
      if (usesServer && hasBridge()) {
        // Kept by the host, for a restart with nobody at the screen; never in local storage.
        if (autoSignIn) await invokeOr('signin_keep', { url: signedInTo.server!.url, username: signedInTo.server!.username, password: form.password }, () => null);
        else await invokeOr('signin_forget', {}, () => null);
      }
      await onSignedIn(clients, signedInTo);
    } catch (e) {
      setError(e instanceof SignInError ? e.message : SERVER_UNREACHABLE);
      setBusy(false);
    }
  };

  return (
    <div className={styles.page}>
      <main className={styles.column}>
        <header className={styles.brand}>
          <h1 className={styles.wordmark}>
            <img src={wordmark} alt="Vellumox" />
          </h1>
          <p className={styles.tagline}>Choose where your music lives</p>
          <p className={styles.version} aria-label="version">
            {version.data ?? BUILT_IN_VERSION}
          </p>
        </header>

        <form
          className={styles.form}
          aria-label="Sign in"
          onSubmit={(e) => {
            e.preventDefault();
            void submit();
          }}
        >
          <div className={styles.sources} role="radiogroup" aria-label="Music source">
            {SOURCES.map((s) => (
              <button key={s.id} type="button" role="radio" aria-checked={source === s.id} className={styles.source} onClick={() => choose(s.id)}>
                <span className={styles.sourceLabel}>{s.label}</span>
                <span className={styles.sourceHint}>{s.hint}</span>
              </button>
            ))}
          </div>
          <Button variant="ghost" className={styles.optionsRow} onClick={() => setOptionsOpen(true)}>
            <Icon name="options" size={20} /> Options
          </Button>

          {usesServer && (
            <>
              <div className={styles.field}>
                <span className={styles.fieldLabel}> Server address</span>
                <TouchTextField
                  model={address}
                  label="Server address"
                  mode="url"
                  actionLabel="Next"
                  maxLength={MAX_LENGTH.serverAddress}
                  placeholder="http://192.168.1.20:4533"
                  onAction={() => setFocusUser((n) => n + 1)}
                />
              </div>
              <div className={styles.field}>
                <span className={styles.fieldLabel}> Username</span>
                <TouchTextField
                  model={username}
                  label="Username"
                  actionLabel="Next"
                  maxLength={MAX_LENGTH.userName}
                  placeholder="your name"
                  activateSignal={focusUser}
                  onAction={() => setFocusPassword((n) => n + 1)}
                />
              </div>
              <div className={styles.field}>
                <span className={styles.fieldLabel}>Password</span>
                <div className={styles.fieldLine}>
                  <TouchTextField
                    model={password}
                    label="Password"
                    mode="password"
                    password={!showPassword}
                    maxLength={MAX_LENGTH.password}
                    placeholder="••••••••"
                    activateSignal={focusPassword}
                    onAction={() => void submit()}
                  />
                  <Button onClick={() => setShowPassword((v) => !v)}>{showPassword ? 'Hide' : 'Show'}</Button>
                </div>
              </div>
              <button type="button" role="checkbox" aria-checked={remember} className={styles.check} onClick={() => setRemember((v) => !v)}>
                <span className={styles.box}>{remember ? '✓' : ''}</span>
                Remember this server on this device
              </button>
              {hasBridge() && (
                <button type="button" role="checkbox" aria-checked={autoSignIn} className={styles.check} onClick={() => setAutoSignIn((v) => !v)}>
                  <span className={styles.box}>{autoSignIn ? '✓' : ''}</span>
                  Sign in automatically on this kiosk
                </button>
              )}
              <p className={styles.note}>
                {autoSignIn
                  ? 'Vellumox keeps this password on this computer, readable only by its own account, so it can sign in again after a restart with nobody at the screen.'
                  : "Your password is never stored on this device. You'll be asked for it each time the app restarts."}
              </p>
            </>
          )}

          {usesLocal && (
            <>
              <div className={styles.field}>
                <span className={styles.fieldLabel}> Music folder on this device</span>
                <div className={styles.fieldLine}>
                  <TouchTextField
                    model={folder}
                    label="Music folder on this device"
                    mode="path"
                    maxLength={MAX_LENGTH.musicFolder}
                    placeholder="/home/me/Music"
                    onAction={() => void submit()}
                  />
                  <Button onClick={() => void browse()}> Browse</Button>
                </div>
              </div>
              <p className={styles.note}>
                Vellumox scans this folder for music (mp3, flac, m4a, ogg…). Album art and .lrc lyrics next to the files are picked up
                automatically.
              </p>
            </>
          )}

          {hint && <p className={styles.hint}>{hint}</p>}
          {startTrouble && !error && (
            <p className={styles.hint} role="status">
              {startTrouble}
            </p>
          )}
          {error && (
            <p className={styles.error} role="alert">
              {error}
            </p>
          )}
          <Button type="submit" variant="primary" className={styles.submit} disabled={busy}>
            {busy ? 'Connecting…' : 'Start Listening'}
          </Button>
        </form>

        <p className={styles.footer}>
          Vellumox talks to any Subsonic-compatible server, your local files, or both.
          <br />
          If the app is served over HTTPS, your server must be too.
        </p>
      </main>
      {optionsOpen && <OptionsDialog onClose={() => setOptionsOpen(false)} onArtCacheCleared={onArtCacheCleared} />}
    </div>
  );
}
