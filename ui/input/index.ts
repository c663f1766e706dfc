export { KeyboardHost } from './KeyboardHost';
export { KeyboardScope, keyboardStore, useKeyboardSnapshot, type FieldMode, type KeyboardSnapshot } from './keyboard_scope';
export { TouchTextField, type TouchTextFieldProps } from './TouchTextField';
export { DEFAULT_MAX_LENGTH, MAX_LENGTH, type TextState } from './text_model';
export { useTextModel, type TextModel } from './useTextModel';
