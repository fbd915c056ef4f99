// Keyboard shortcuts written as texts such as "CommandOrControl+S": matching a key press
// and the form shown to the user.

export const SAVE_SHORTCUT = "CommandOrControl+S";
export const CLOSE_SHORTCUT = "Alt+F4";

export interface KeyPress {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

const KEY_ALIASES: Record<string, string[]> = {
  plus: ["+", "="],
  numadd: ["+"],
  numsub: ["-"],
  num0: ["0"],
};

export function matchesShortcut(shortcut: string, press: KeyPress): boolean {
  const parts = shortcut.split("+").map((p) => p.toLowerCase());
  const key = parts[parts.length - 1];
  const modifiers = parts.slice(0, -1);
  const wantsCtrl = modifiers.some((p) => p === "mod" || p === "commandorcontrol");
  const wantsShift = modifiers.includes("shift");
  const wantsAlt = modifiers.includes("alt");
  const ctrl = press.ctrlKey || press.metaKey;
  if (wantsCtrl !== ctrl || wantsShift !== press.shiftKey || wantsAlt !== press.altKey) return false;
  const pressed = press.key.toLowerCase();
  return (KEY_ALIASES[key] ?? [key]).includes(pressed);
}

const DISPLAY: Record<string, string> = {
  commandorcontrol: "Ctrl",
  mod: "Ctrl",
  plus: "+",
  numadd: "+",
  numsub: "-",
  num0: "0",
};

export function displayShortcut(shortcut: string): string {
  return shortcut
    .split("+")
    .map((p) => DISPLAY[p.toLowerCase()] ?? p)
    .join("+");
}
