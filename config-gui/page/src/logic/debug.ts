// The debug-log page without its rendering: the values it shows and the change it sends.

export type LogMode = "replace" | "append";

export interface DebugConfig {
  level?: number | null;
  file?: string | null;
  max_size?: number | null;
  mode?: LogMode | null;
}

export interface DebugState {
  level: number | null;
  file: string | null;
  maxSize: number | null;
  sizeText: string | null;
  mode: LogMode | null;
}

export const EMPTY_DEBUG_STATE: DebugState = { level: null, file: null, maxSize: null, sizeText: null, mode: null };

// What the page shows for the settings of a "debug-config-changed" event (null: none).
export function debugStateFrom(config: DebugConfig | null): DebugState {
  const c = config ?? {};
  const hasSize = c.max_size !== undefined && c.max_size !== null;
  return {
    level: c.level ?? 0,
    file: c.file ?? "",
    maxSize: c.max_size ?? 0,
    sizeText: hasSize ? String(c.max_size) : "",
    mode: c.mode ?? "replace",
  };
}

// The update to send for `change` over the page's state: only the changed field, or null
// when nothing differs.
export function debugUpdate(state: DebugState, change: DebugConfig): DebugConfig | null {
  const current: DebugConfig = { level: state.level, file: state.file, max_size: state.maxSize, mode: state.mode };
  for (const key of ["level", "file", "max_size", "mode"] as const) {
    if (key in change && change[key] !== current[key]) return { [key]: change[key] } as DebugConfig;
  }
  return null;
}

const SIZE_PATTERN = /^\s*\d+\s*$/;

// The largest size the configuration holds (kilobytes, an unsigned 32-bit number).
export const MAX_SIZE = 4294967295;

export function sizeTextValid(text: string): boolean {
  return SIZE_PATTERN.test(text) && BigInt(text.trim()) <= BigInt(MAX_SIZE);
}

// The level choice that a stored level stands for: 0 or less writes no log, as level 0
// does; other levels are their own choice.
export function levelShown(level: number | null): number | null {
  return level !== null && level < 0 ? 0 : level;
}
