import { createPortal } from 'react-dom';
import { useFeatures } from '../foundation/settings/useFeatures';
import { keyboardStore, useKeyboardSnapshot } from './keyboard_scope';
import { OnScreenKeyboard } from './OnScreenKeyboard';

const insert = (text: string) => keyboardStore.activeField()?.handle.insert(text);
const backspace = () => keyboardStore.activeField()?.handle.backspace();
const action = () => keyboardStore.activeField()?.handle.action();

/**
 * The on-screen keyboard for whichever field is active, docked at the bottom of the
 * screen. Mount once, anywhere in the app: it renders into document.body.
 */
export function KeyboardHost() {
  const { touchKeyboard } = useFeatures();
  const { active } = useKeyboardSnapshot();
  if (!touchKeyboard || !active || active.keyboardHidden) return null;
  const { mode, actionLabel, actionDisabled, disabled } = active.info;
  return createPortal(
    <OnScreenKeyboard
      // Shift and the symbol page start fresh for each field.
      key={active.id}
      mode={mode}
      actionLabel={actionLabel}
      actionDisabled={actionDisabled}
      disabled={disabled}
      onInsert={insert}
      onBackspace={backspace}
      onAction={action}
    />,
    document.body,
  );
}
