// Signing in to where the music lives, from the sign-in screen or, after a restart, by
// itself: checks the music server and the local library server, remembers the choice, and
// gives the clients to use. Errors are the system's own short words: never an address
// with its query, a token or a salt.
import type { SignIn } from './session';
import { invokeOr } from '../foundation/bridge';
import { TimeoutError } from '../foundation/fetch';
import { storedLocalChoice, storedServerConfig, type MusicSource } from '../foundation/settings';
import { LocalLibraryClient } from '../library/local_library_client';
import { MusicServerClient, ServerError } from '../library/music_server_client';
import type { SignedInTo } from '../playback/resume_point';
import { normaliseServerAddress } from './server_address';

export type SignInForm = {
  source: MusicSource;
  url: string;
  username: string;
  password: string;
  path: string;
  /** Keep the address and user name on this device (never the password). */
  rememberServer: boolean;
};

export class SignInError extends Error {
  override name = 'SignInError';
}

export const NEEDS_SERVER = 'Enter the server address, username and password.';
export const NEEDS_FOLDER = 'Enter your music folder path to use the Local Library.';
export const LOCAL_NOT_RESPONDING =
  'Local Library server is not responding. This build must run inside the Vellumox desktop app.';
export const SERVER_UNREACHABLE = 'Could not reach the server. Check the address and that the server is on.';
export const SERVER_SILENT = "The server didn't answer in time. Check the address and try again.";
export const NOT_A_MUSIC_SERVER = "That address doesn't answer like a music server. Check the address.";

/** What went wrong with the server, in the operator's words. */
export function serverFailureText(e: unknown): string {
  if (e instanceof TimeoutError) return SERVER_SILENT;
  if (e instanceof ServerError) {
    // Subsonic's own error codes (wrong credentials, an old server) come with the server's
    // words; an HTTP status means the address is not a Subsonic server.
    if (e.code >= 0 && e.code < 100 && e.message) return e.message;
    return NOT_A_MUSIC_SERVER;
  }
  if (e instanceof Error && e.message === 'Malformed response') return NOT_A_MUSIC_SERVER;
  return SERVER_UNREACHABLE;
}

/**
 * Connects as the form says. Throws a SignInError with the text to show; on success the
 * choice is remembered and the guest queue server is told the server's credentials, so
 * phones can search it.
 */
export async function connect(form: SignInForm): Promise<{ clients: SignIn; signedInTo: SignedInTo }> {
  const usesServer = form.source !== 'local';
  const usesLocal = form.source !== 'navidrome';
  const url = form.url.trim();
  const username = form.username.trim();
  const path = form.path.trim();
  if (usesServer && (url === '' || username === '' || form.password === '')) throw new SignInError(NEEDS_SERVER);
  if (usesLocal && path === '') throw new SignInError(NEEDS_FOLDER);

  let server: MusicServerClient | null = null;
  let base = '';
  if (usesServer) {
    base = normaliseServerAddress(url);
    server = new MusicServerClient({ url: base, username, password: form.password });
    try {
      await server.ping();
    } catch (e) {
      throw new SignInError(serverFailureText(e));
    }
    if (form.rememberServer) storedServerConfig.write({ url: base, username });
    else storedServerConfig.remove();
    void invokeOr('queue_register_navidrome', { url: base, username, password: form.password }, () => null);
  } else {
    storedServerConfig.remove();
  }
  let local: LocalLibraryClient | null = null;
  if (usesLocal) {
    local = new LocalLibraryClient();
    if (!(await local.ping().catch(() => false))) throw new SignInError(LOCAL_NOT_RESPONDING);
  }
  storedLocalChoice.update(usesLocal ? { source: form.source, path } : { source: form.source });
  return {
    clients: { server, local },
    signedInTo: { source: form.source, path: usesLocal ? path : '', server: usesServer ? { url: base, username } : null },
  };
}
