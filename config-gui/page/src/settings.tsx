// The user's settings while the page runs: defaults, then what the settings store holds;
// the theme is written back when it changes, the list width when a resize ends.

import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { host, type SettingsStore } from "./host";
import { getString, stringsFor, type Strings } from "./strings";
import { systemPrefersDark } from "./theme";

export const STORE_FILE = "app-settings.json";
export const THEME_KEY = "userSettings.theme";
export const LANGUAGE_KEY = "userSettings.language";
export const LIST_WIDTH_KEY = "userSettings.deviceListWidth";

export interface Settings {
  version: string;
  theme: string;
  language: string;
  deviceListWidth?: number;
  strings: Strings;
}

export type SettingsUpdate = Partial<Omit<Settings, "strings" | "version">>;

export function initialSettings(search: string = window.location.search): Settings {
  const query = new URLSearchParams(search).get("theme");
  const theme = query === "dark" || query === "light" ? query : systemPrefersDark() ? "dark" : "light";
  return { version: "6.1.0", theme, language: "en", strings: stringsFor("en") };
}

// The store is opened once per page load.
let storePromise: Promise<SettingsStore> | null = null;

export function settingsStore(): Promise<SettingsStore> {
  if (!storePromise) {
    storePromise = host().openStore(STORE_FILE, { autoSave: false });
    storePromise.catch(() => {
      storePromise = null;
    });
  }
  return storePromise;
}

// Forgets the opened store (for a fresh page in tests).
export function resetSettingsStore(): void {
  storePromise = null;
}

async function readStoredSettings(): Promise<SettingsUpdate> {
  const store = await settingsStore();
  const update: SettingsUpdate = {};
  const width = await store.get<number>(LIST_WIDTH_KEY);
  if (width !== null && width !== undefined) update.deviceListWidth = width;
  const theme = await store.get<string>(THEME_KEY);
  if (theme) update.theme = theme;
  const language = await store.get<string>(LANGUAGE_KEY);
  if (typeof language === "string" && language) update.language = language;
  return update;
}

export async function storeListWidth(width: number): Promise<void> {
  try {
    const store = await settingsStore();
    await store.set(LIST_WIDTH_KEY, width);
    await store.save();
  } catch (error) {
    console.error("Failed to save device list width:", error);
  }
}

interface SettingsContextValue {
  settings: Settings;
  update(change: SettingsUpdate): void;
}

const SettingsContext = createContext<SettingsContextValue | null>(null);

function merge(settings: Settings, change: SettingsUpdate): Settings {
  const next = { ...settings, ...change };
  return { ...next, strings: stringsFor(next.language) };
}

export function SettingsProvider({ initial, children }: { initial: Settings; children: ReactNode }) {
  const [settings, setSettings] = useState(initial);

  useEffect(() => {
    let live = true;
    readStoredSettings().then(
      (stored) => live && setSettings((s) => merge(s, stored)),
      (error) => console.error("Failed to load user settings from store:", error),
    );
    return () => {
      live = false;
    };
  }, []);

  const update = useCallback((change: SettingsUpdate) => {
    setSettings((s) => merge(s, change));
    if (change.theme !== undefined) {
      const theme = change.theme;
      settingsStore()
        .then(async (store) => {
          await store.set(THEME_KEY, theme);
          await store.save();
        })
        .catch((error) => console.error("Failed to save theme:", error));
    }
  }, []);

  const value = useMemo(() => ({ settings, update }), [settings, update]);
  return <SettingsContext.Provider value={value}>{children}</SettingsContext.Provider>;
}

export function useSettings(): SettingsContextValue {
  const value = useContext(SettingsContext);
  if (!value) throw new Error("useSettings outside SettingsProvider");
  return value;
}

// The text lookup of the current language, with the arguments that the text takes.
export function useStrings(): (key: string, args?: ReadonlyArray<string | number>) => string {
  const { settings } = useSettings();
  return useCallback(
    (key: string, args: ReadonlyArray<string | number> = []) => getString(settings.strings, key, args, settings.language),
    [settings],
  );
}
