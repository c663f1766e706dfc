import { afterEach, describe, expect, it, vi } from 'vitest';
import { BridgeError, hasBridge, invokeHost, invokeOr } from './bridge';
import { DEFAULT_SERVICES, readBootstrap } from './bootstrap';
import { BUILT_IN_VERSION, loadAppVersion } from './version';

afterEach(() => {
  delete window.__VX_BRIDGE__;
});

describe('bridge', () => {
  it('outside the host takes the fallback without calling anything', async () => {
    const fallback = vi.fn(() => 'fallback');
    expect(hasBridge()).toBe(false);
    await expect(invokeOr('app_version', {}, fallback)).resolves.toBe('fallback');
    expect(fallback).toHaveBeenCalledOnce();
    await expect(invokeHost('app_version')).rejects.toBeInstanceOf(BridgeError);
  });

  it('inside the host passes the command and arguments through', async () => {
    const invoke = vi.fn(async () => ({ coins: 1, bank: 1, songs: 0, integrity: true }));
    window.__VX_BRIDGE__ = { invoke };
    await expect(invokeOr('credits_add_pulse', { amount: 1 }, () => null)).resolves.toEqual({
      coins: 1,
      bank: 1,
      songs: 0,
      integrity: true,
    });
    expect(invoke).toHaveBeenCalledWith('credits_add_pulse', { amount: 1 });
  });

  it('a rejected command gives its message, or the fallback', async () => {
    window.__VX_BRIDGE__ = {
      invoke: async () => {
        throw 'Guest queue server is not running.';
      },
    };
    await expect(invokeHost('queue_register_navidrome')).rejects.toThrow(
      'Guest queue server is not running.',
    );
    await expect(invokeOr('queue_register_navidrome', {}, () => 'ignored')).resolves.toBe('ignored');
  });

  it('an invoke that is not a function counts as no bridge', async () => {
    window.__VX_BRIDGE__ = { invoke: 'nope' as never };
    expect(hasBridge()).toBe(false);
  });
});

describe('version', () => {
  it('asks the host only when running natively', async () => {
    const invoke = vi.fn(async () => '9.9.9');
    window.__VX_BRIDGE__ = { invoke };
    await expect(loadAppVersion(false)).resolves.toBe(BUILT_IN_VERSION);
    expect(invoke).not.toHaveBeenCalled();
    await expect(loadAppVersion(true)).resolves.toBe('9.9.9');
  });

  it('falls back to the built-in version when the host fails or answers oddly', async () => {
    window.__VX_BRIDGE__ = { invoke: async () => 42 };
    await expect(loadAppVersion(true)).resolves.toBe(BUILT_IN_VERSION);
    window.__VX_BRIDGE__ = { invoke: async () => Promise.reject('boom') };
    await expect(loadAppVersion(true)).resolves.toBe(BUILT_IN_VERSION);
  });
});

describe('bootstrap values', () => {
  it('reads what the host set and ignores unusable values', () => {
    const w = {
      __VX_LOCAL_BASE__: 'http://127.0.0.1:4000',
      __VX_NATIVE__: true,
      __VX_QUEUE_INFO__: { baseUrl: 'http://127.0.0.1:4001', urls: ['http://10.0.0.2:4001/', 7] },
      __VX_SERVICES__: { musicbrainz: 'http://127.0.0.1:4002/', wikipedia: 3 },
    } as unknown as Window;
    expect(readBootstrap(w)).toEqual({
      localBase: 'http://127.0.0.1:4000',
      native: true,
      queueInfo: { baseUrl: 'http://127.0.0.1:4001', urls: ['http://10.0.0.2:4001/'] },
      services: { musicbrainz: 'http://127.0.0.1:4002', wikipedia: DEFAULT_SERVICES.wikipedia },
    });
    const odd = { __VX_LOCAL_BASE__: 5, __VX_NATIVE__: 'yes', __VX_QUEUE_INFO__: null } as unknown as Window;
    expect(readBootstrap(odd)).toEqual({ localBase: '', native: false, queueInfo: { baseUrl: '', urls: [] }, services: DEFAULT_SERVICES });
  });
});
