// The host's command bridge. Inside the host a document-start script defines
// window.__VX_BRIDGE__; in an ordinary browser it is absent and every call takes its
// fallback without trying anything.

export type QueueInfo = { baseUrl: string; urls: string[] };

type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

declare global {
  interface Window {
    __VX_LOCAL_BASE__?: unknown;
    __VX_NATIVE__?: unknown;
    __VX_QUEUE_INFO__?: unknown;
    __VX_SERVICES__?: unknown;
    __VX_BRIDGE__?: { invoke?: Invoke };
  }
}

export class BridgeError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'BridgeError';
  }
}

function bridgeInvoke(): Invoke | undefined {
  if (typeof window === 'undefined') return undefined;
  const invoke = window.__VX_BRIDGE__?.invoke;
  return typeof invoke === 'function' ? invoke : undefined;
}

/** True when the host's command bridge is present. */
export function hasBridge(): boolean {
  return bridgeInvoke() !== undefined;
}

/** Runs a host command; rejects with a BridgeError carrying the host's message. */
export async function invokeHost<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const invoke = bridgeInvoke();
  if (!invoke) throw new BridgeError('not running inside the Vellumox host');
  try {
    return (await invoke(cmd, args)) as T;
  } catch (e) {
    throw new BridgeError(e instanceof Error ? e.message : String(e));
  }
}

/**
 * Runs a host command, or takes the fallback when there is no bridge (without calling
 * anything) or when the command fails.
 */
export async function invokeOr<T>(
  cmd: string,
  args: Record<string, unknown>,
  fallback: () => T,
): Promise<T> {
  if (!hasBridge()) return fallback();
  try {
    return await invokeHost<T>(cmd, args);
  } catch {
    return fallback();
  }
}
