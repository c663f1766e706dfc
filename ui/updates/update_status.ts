// The host's update notice, as the UI reads it. Every call resolves; failures are logged
// and read as "no update".
import { hasBridge, invokeHost } from '../foundation/bridge';

export const OPEN_URL_COMMAND = 'plugin:opener|open_url';

export type UpdateStatus = {
  updateAvailable: boolean;
  currentVersion: string;
  latestVersion?: string;
  changelog: string[];
  suppressed: boolean;
  downloadUrl: string;
  checkError: boolean;
};

export function defaultUpdateStatus(): UpdateStatus {
  return { updateAvailable: false, currentVersion: '', changelog: [], suppressed: false, downloadUrl: '', checkError: false };
}

const text = (v: unknown) => (typeof v === 'string' ? v : '');

function decode(raw: unknown): UpdateStatus {
  const o = typeof raw === 'object' && raw !== null ? (raw as Record<string, unknown>) : {};
  const status: UpdateStatus = {
    updateAvailable: o.updateAvailable === true,
    currentVersion: text(o.currentVersion),
    changelog: Array.isArray(o.changelog) ? o.changelog.filter((c): c is string => typeof c === 'string') : [],
    suppressed: o.suppressed === true,
    downloadUrl: text(o.downloadUrl),
    checkError: o.checkError === true,
  };
  if (typeof o.latestVersion === 'string') status.latestVersion = o.latestVersion;
  return status;
}

const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

export async function fetchUpdateStatus(): Promise<UpdateStatus> {
  if (!hasBridge()) return defaultUpdateStatus();
  try {
    return decode(await invokeHost('get_update_status'));
  } catch (e) {
    console.warn('[updates] get_update_status failed:', message(e));
    return defaultUpdateStatus();
  }
}

export async function checkUpdatesNow(): Promise<UpdateStatus> {
  try {
    return decode(await invokeHost('check_updates_now'));
  } catch (e) {
    console.warn('[updates] check_updates_now failed:', message(e));
    return { ...defaultUpdateStatus(), checkError: true };
  }
}

export async function dismissUpdate(latestVersion: string): Promise<void> {
  try {
    await invokeHost('dismiss_update', { latestVersion });
  } catch (e) {
    console.warn('[updates] dismiss_update failed:', message(e));
  }
}

/** What open_url answers when the host runs as a kiosk. */
export const KEPT_IN_KIOSK = 'kiosk mode keeps other applications closed';

/**
 * In the system browser through the host; in a new browsing context when that fails. A
 * kiosk opens nothing over itself: 'show' asks the caller to show the address instead.
 */
export async function openDownloadPage(url: string, kiosk: boolean): Promise<'opened' | 'show'> {
  if (!url) return 'opened';
  if (kiosk) return 'show';
  try {
    await invokeHost(OPEN_URL_COMMAND, { url });
  } catch (e) {
    if (message(e).includes(KEPT_IN_KIOSK)) return 'show';
    window.open(url, '_blank', 'noopener,noreferrer');
  }
  return 'opened';
}
