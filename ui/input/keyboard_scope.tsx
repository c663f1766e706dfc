// Which text field takes the keys. At most one field in the whole UI is active; fields
// sit in nested keyboard scopes (the page, a dialog over it, ...) and only fields of the
// deepest open scope may be active, so a dialog's field never has to fight the page's
// search field for keys. Kept as a module-level store so the keyboard host, mounted once
// by the app, can follow it without a provider.
import { createContext, useContext, useId, useLayoutEffect, useMemo, useSyncExternalStore, type ReactNode } from 'react';
import { createListeners } from '../foundation/listeners';
import { installPhysicalKeys } from './physical_keys';

export type { FieldHandle, FieldInfo, FieldMode } from './field_types';
import type { FieldHandle, FieldInfo } from './field_types';

export type ActiveField = { id: string; info: FieldInfo; keyboardHidden: boolean };

export type KeyboardSnapshot = {
  /** The field taking keys, or null. */
  active: ActiveField | null;
  /** The scope whose fields may be active now. */
  deepestScope: string;
};

export const ROOT_SCOPE = 'root';

type Scope = { id: string; depth: number; order: number };
type Field = { id: string; scope: string; info: FieldInfo; handle: FieldHandle; order: number };

const scopes = new Map<string, Scope>([[ROOT_SCOPE, { id: ROOT_SCOPE, depth: 0, order: 0 }]]);
const fields = new Map<string, Field>();
let opened = 0;
let activeId: string | null = null;
let keyboardHidden = false;
let snapshot: KeyboardSnapshot = { active: null, deepestScope: ROOT_SCOPE };
const listeners = createListeners('keyboard');
let removeKeys: (() => void) | null = null;

function deepest(): Scope {
  let best = scopes.get(ROOT_SCOPE)!;
  for (const s of scopes.values()) {
    if (s.depth > best.depth || (s.depth === best.depth && s.order > best.order)) best = s;
  }
  return best;
}

/** Drops the active state from a field that may no longer hold it. */
function enforce(): void {
  if (activeId === null) return;
  const f = fields.get(activeId);
  if (!f || !f.info.enabled || f.scope !== deepest().id) activeId = null;
}

function publish(): void {
  enforce();
  const f = activeId === null ? undefined : fields.get(activeId);
  const active = f ? { id: f.id, info: f.info, keyboardHidden } : null;
  const deepestScope = deepest().id;
  const was = snapshot.active;
  const same =
    snapshot.deepestScope === deepestScope &&
    (was === active ||
      (was !== null && active !== null && was.id === active.id && was.info === active.info && was.keyboardHidden === active.keyboardHidden));
  if (same) return;
  snapshot = { active, deepestScope };
  listeners.notify();
}

const isTextField = (el: Element) =>
  el instanceof HTMLInputElement ||
  el instanceof HTMLTextAreaElement ||
  (el instanceof HTMLElement && el.isContentEditable) ||
  el.getAttribute('role') === 'textbox';

export const keyboardStore = {
  subscribe: (listener: () => void) => listeners.subscribe(listener),
  getSnapshot: (): KeyboardSnapshot => snapshot,

  /** The active field's handle and what it obeys, for the keyboards. */
  activeField(): { id: string; info: FieldInfo; handle: FieldHandle } | null {
    const f = activeId === null ? undefined : fields.get(activeId);
    return f ? { id: f.id, info: f.info, handle: f.handle } : null;
  },

  /** The field a printable key pressed anywhere should go to while none is active. */
  listeningField(): { id: string; handle: FieldHandle } | null {
    const scope = deepest().id;
    let found: Field | null = null;
    for (const f of fields.values()) {
      const { listenAnywhere, enabled, disabled } = f.info;
      if (listenAnywhere && enabled && !disabled && f.scope === scope && (!found || f.order > found.order)) found = f;
    }
    return found ? { id: found.id, handle: found.handle } : null;
  },

  /**
   * Makes the field active if it is enabled and in the deepest scope. Another focused
   * element loses focus (unless it is a text field), so that Enter or Space no longer
   * press a button the user touched before.
   */
  activate(id: string): boolean {
    const f = fields.get(id);
    if (!f || !f.info.enabled || f.scope !== deepest().id) return false;
    if (activeId !== id) {
      activeId = id;
      keyboardHidden = false;
    }
    const focused = document.activeElement;
    const own = f.handle.element();
    if (focused instanceof HTMLElement && focused !== document.body && !isTextField(focused) && !own?.contains(focused)) {
      focused.blur();
    }
    publish();
    return true;
  },

  deactivate(id: string): void {
    if (activeId !== id) return;
    activeId = null;
    publish();
  },

  setKeyboardHidden(id: string, hidden: boolean): void {
    if (activeId !== id || keyboardHidden === hidden) return;
    keyboardHidden = hidden;
    publish();
  },

  registerField(id: string, scope: string, info: FieldInfo, handle: FieldHandle): () => void {
    fields.set(id, { id, scope, info, handle, order: ++opened });
    // Added on first use rather than at import: the coin key's listener, added by the app
    // before anything renders, must stay ahead of this one.
    removeKeys ??= installPhysicalKeys(window, keyboardStore);
    publish();
    return () => {
      fields.delete(id);
      if (fields.size === 0) {
        removeKeys?.();
        removeKeys = null;
      }
      publish();
    };
  },

  updateField(id: string, info: FieldInfo): void {
    const f = fields.get(id);
    if (!f) return;
    f.info = info;
    publish();
  },

  openScope(id: string, depth: number): void {
    scopes.set(id, { id, depth, order: ++opened });
    publish();
  },

  closeScope(id: string): void {
    if (id === ROOT_SCOPE) return;
    scopes.delete(id);
    publish();
  },
};

export type KeyboardStore = typeof keyboardStore;

export function useKeyboardSnapshot(): KeyboardSnapshot {
  return useSyncExternalStore(keyboardStore.subscribe, keyboardStore.getSnapshot);
}

type ScopeValue = { id: string; depth: number };
const ScopeContext = createContext<ScopeValue>({ id: ROOT_SCOPE, depth: 0 });

/** The keyboard scope the calling component's fields belong to. */
export function useKeyboardScopeId(): string {
  return useContext(ScopeContext).id;
}

/**
 * Opens a deeper keyboard scope for as long as it is mounted: while it is the deepest,
 * only the fields inside it may be active. Wrap a dialog's content that holds fields.
 */
export function KeyboardScope({ children }: { children: ReactNode }) {
  const parent = useContext(ScopeContext);
  const id = useId();
  const value = useMemo(() => ({ id, depth: parent.depth + 1 }), [id, parent.depth]);
  // A layout effect: the scope is open before any field inside can ask to be active.
  useLayoutEffect(() => {
    keyboardStore.openScope(value.id, value.depth);
    return () => keyboardStore.closeScope(value.id);
  }, [value]);
  return <ScopeContext.Provider value={value}>{children}</ScopeContext.Provider>;
}
