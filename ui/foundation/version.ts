import { invokeOr } from './bridge';
import { bootstrap } from './bootstrap';

export const BUILT_IN_VERSION = '3.0.135';

/** The host's version inside the host; the built-in one anywhere else or on failure. */
export async function loadAppVersion(native = bootstrap().native): Promise<string> {
  if (!native) return BUILT_IN_VERSION;
  const v = await invokeOr<unknown>('app_version', {}, () => BUILT_IN_VERSION);
  return typeof v === 'string' && v !== '' ? v : BUILT_IN_VERSION;
}
