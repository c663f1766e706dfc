import { useState } from 'react';
import type { SignIn } from '../app/session';
import { useLoad } from '../app/useLoad';
import { Button } from '../components/Button';
import { Icon } from '../components/Icon';
import { bootstrap } from '../foundation/bootstrap';
import { hasBridge, invokeHost, invokeOr } from '../foundation/bridge';
import { storedLocalChoice, storedServerConfig, type MusicSource } from '../foundation/settings';
import { BUILT_IN_VERSION, loadAppVersion } from '../foundation/version';
import { MAX_LENGTH, TouchTextField, useTextModel } from '../input';
import { LocalLibraryClient } from '../library/local_library_client';
import { MusicServerClient } from '../library/music_server_client';
import { OptionsDialog } from '../options/OptionsDialog';
import wordmark from '../../guest/logo-wordmark.png';
import { normaliseServerAddress } from './server_address';
import styles from './SignInScreen.module.css';

const SOURCES: readonly { id: MusicSource; label: string; hint: string }[] = [
  { id: 'navidrome', label: 'Server', hint: 'Your music on your server' },
  { id: 'local', label: 'Local Library', hint: 'Music files on this device' },
  { id: 'both', label: 'Both', hint: 'Server + local files together' },
];

const MANUAL_PATH_HINT = 'Enter the folder path manually (e.g. C:Music or /home/me/Music).';

type Props = {
  onSignedIn: (clients: SignIn) => Promise<void>;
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
  const [showPassword, setShowPassword] = useState(false);
  const [focusUser, setFocusUser] = useState(0);
  const [focusPassword, setFocusPassword] = useState(0);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [hint, setHint] = useState<string | null>(null);
  const [optionsOpen, setOptionsOpen] = useState(false);
  const version = useLoad('app-version', () => loadAppVersion());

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
    const fail = (message: string) => {
      setError(message);
      setBusy(false);
    };
    const url = address.read().value.trim();
    const user = username.read().value.trim();
    const pass = password.read().value;
    const path = folder.read().value.trim();
    if (usesServer && (url === '' || user === '' || pass === '')) return fail('Enter the server address, username and password.');
    if (usesLocal && path === '') return fail('Enter your music folder path to use the Local Library.');

    try {
      let server: MusicServerClient | null = null;
      if (usesServer) {
        const base = normaliseServerAddress(url);
        server = new MusicServerClient({ url: base, username: user, password: pass });
        await server.ping();
        if (remember) storedServerConfig.write({ url: base, username: user });
        else storedServerConfig.remove();
        // Phones search the server and see its covers through the guest queue server.
        void invokeOr('queue_register_navidrome', { url: base, username: user, password: pass }, () => null);
      } else {
        storedServerConfig.remove();
      }
      let local: LocalLibraryClient | null = null;
      if (usesLocal) {
        local = new LocalLibraryClient();
        if (!(await local.ping())) {
          return fail('Local Library server is not responding. This build must run inside the Vellumox desktop app.');
        }
        storedLocalChoice.write({ source, path });
      }
      await onSignedIn({ server, local });
    } catch (e) {
      fail(e instanceof Error && e.message ? e.message : 'Could not connect. Check the address and credentials.');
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
              <p className={styles.note}>Your password is never stored on this device. You'll be asked for it each time the app restarts.</p>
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
