// Why a station would not play, in words a bartender understands. The audio element only
// says that it failed; the radio proxy says why, in a word, with a failure status.
import { fetchWithTimeout } from '../foundation/fetch';

export const STATION_OFFLINE = "No internet connection, so this station can't play.";
export const STATION_UNREACHABLE = "This station isn't answering right now. Try another one.";
export const STATION_UNPLAYABLE = "This station's stream can't be played here. Try another one.";
export const STATION_LOCAL = "Stations on this computer or this network can't be played here.";
export const STATION_BAD_ADDRESS = "This isn't a station's stream address.";

const BY_REASON: Record<string, string> = {
  offline: STATION_OFFLINE,
  unreachable: STATION_UNREACHABLE,
  local: STATION_LOCAL,
  address: STATION_BAD_ADDRESS,
};

/** How long the question may take; past it the station counts as not answering. */
export const EXPLAIN_TIMEOUT_MS = 8000;

/**
 * Opens the station once more to ask why it failed (`openUrl` is a fresh address of the
 * proxy for it). A stream that opens fine failed in the player: its format cannot be
 * played here. Without the proxy (a page outside the host opens stations directly) the
 * answer cannot be read, and the station counts as not answering.
 */
export async function explainStationFailure(openUrl: string): Promise<string> {
  const stop = new AbortController();
  try {
    const res = await fetchWithTimeout(openUrl, { signal: stop.signal, cache: 'no-store' }, EXPLAIN_TIMEOUT_MS);
    if (res.ok) return STATION_UNPLAYABLE;
    const body: unknown = await res.json().catch(() => null);
    const reason = typeof body === 'object' && body !== null ? (body as { reason?: unknown }).reason : undefined;
    return (typeof reason === 'string' && BY_REASON[reason]) || STATION_UNREACHABLE;
  } catch {
    return STATION_UNREACHABLE;
  } finally {
    stop.abort();
  }
}
