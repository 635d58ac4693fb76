// Keyboard and mouse events as the program's canvas sends them: Qt key codes for special keys,
// the character for everything that types one, "vk" 0 (a browser has no native key codes).

const SPECIAL: Record<string, number> = {
  Escape: 16777216, Tab: 16777217, Backspace: 16777219, Enter: 16777220, Insert: 16777222,
  Delete: 16777223, Pause: 16777224, PrintScreen: 16777225, Home: 16777232, End: 16777233,
  ArrowLeft: 16777234, ArrowUp: 16777235, ArrowRight: 16777236, ArrowDown: 16777237,
  PageUp: 16777238, PageDown: 16777239, Shift: 16777248, Control: 16777249, Meta: 16777250,
  OS: 16777250, Alt: 16777251, CapsLock: 16777252, NumLock: 16777253, ScrollLock: 16777254,
  ContextMenu: 16777301, AltGraph: 16781571,
};
for (let i = 1; i <= 12; ++i) SPECIAL['F' + i] = 16777263 + i;

export function modifiers(e: KeyboardEvent | MouseEvent): number {
  return (e.shiftKey ? 1 : 0) | (e.ctrlKey ? 2 : 0) | (e.altKey ? 4 : 0) | (e.metaKey ? 8 : 0);
}

export interface KeyMessage {
  t: 'key';
  a: 'down' | 'up';
  k: number;
  txt: string;
  mods: number;
  vk: 0;
}

// The message of a key press, or null for keys that name no key (dead keys, composition).
export function keyMessage(e: KeyboardEvent, action: 'down' | 'up'): KeyMessage | null {
  const mods = modifiers(e);
  if (e.key === 'Enter' && e.code === 'NumpadEnter')
    return { t: 'key', a: action, k: 16777221, txt: '', mods, vk: 0 };
  const special = SPECIAL[e.key];
  if (special !== undefined) return { t: 'key', a: action, k: special, txt: '', mods, vk: 0 };
  const chars = Array.from(e.key);
  if (chars.length !== 1) return null;
  const c = chars[0];
  // Qt names a letter by its capital; the text is what the key typed.
  const upper = c.toUpperCase();
  const k = Array.from(upper).length === 1 ? upper.codePointAt(0)! : c.codePointAt(0)!;
  return { t: 'key', a: action, k, txt: c, mods, vk: 0 };
}

export function mouseButton(button: number): number {
  return button === 2 ? 2 : button === 1 ? 4 : 1;
}

// Wheel movement in whole notches, the remainder kept for the next event.
export class WheelSteps {
  private x = 0;
  private y = 0;
  take(e: WheelEvent): [number, number] {
    const scale = e.deltaMode === 1 ? 1 / 3 : e.deltaMode === 2 ? 1 : 1 / 100;
    this.x -= e.deltaX * scale;
    this.y -= e.deltaY * scale;
    const dx = Math.trunc(this.x);
    const dy = Math.trunc(this.y);
    this.x -= dx;
    this.y -= dy;
    return [dx, dy];
  }
}
