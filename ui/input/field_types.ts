// What a text field offers the keyboards, on screen and physical alike.
export type FieldMode = 'text' | 'search' | 'url' | 'path' | 'password';

/** What the keyboards can do to a field; all of it acts on the field's latest props. */
export type FieldHandle = {
  /** Inserts at the caret, within the field's maximum length. */
  insert(text: string): void;
  backspace(): void;
  deleteForward(): void;
  moveCaret(count: number): void;
  home(): void;
  end(): void;
  /** What Enter does: the field's action unless it is disabled. */
  action(): void;
  /** What Escape does: the field's escape handler, else giving up the active state. */
  escape(): void;
  element(): HTMLElement | null;
};

/** The parts of a field's props the keyboards show or obey. */
export type FieldInfo = {
  mode: FieldMode;
  actionLabel?: string;
  actionDisabled: boolean;
  disabled: boolean;
  enabled: boolean;
  listenAnywhere: boolean;
};
