// A host that records what the page asks of it and lets a test answer commands and send
// events as the back end would.

import { act, render } from "@testing-library/react";
import { App } from "../src/App";
import { setHost, type Host, type SaveDialogOptions, type SettingsStore, type Unlisten } from "../src/host";
import { initialSettings, resetSettingsStore } from "../src/settings";

type Answer = (args: Record<string, unknown>) => unknown;

export interface Deferred {
  resolve(value?: unknown): void;
  reject(error: unknown): void;
}

// A command answer that fails with `text`, as the back end rejects.
export class Failure {
  constructor(readonly text: string) {}
}

export class FakeHost implements Host {
  readonly calls: { command: string; args: Record<string, unknown> }[] = [];
  readonly emitted: { event: string; payload: unknown }[] = [];
  readonly windowCalls: string[] = [];
  readonly stored = new Map<string, unknown>();
  readonly storeLog: string[] = [];
  readonly dialogs: SaveDialogOptions[] = [];
  storeFails = false;
  maximized = false;
  dialogAnswer: string | null = null;
  private readonly answers = new Map<string, Answer>();
  private readonly deferred = new Map<string, Deferred[]>();
  private readonly listeners = new Map<string, Set<(payload: unknown) => void>>();
  private readonly resizeHandlers = new Set<() => void>();

  // Answers `command` with `answer` (a value, a Failure, or a function of the arguments).
  answer(command: string, answer: unknown): this {
    this.answers.set(command, typeof answer === "function" ? (answer as Answer) : () => answer);
    return this;
  }

  // Holds the answers of `command` until the test settles them.
  hold(command: string): Deferred[] {
    const list: Deferred[] = [];
    this.deferred.set(command, list);
    return list;
  }

  commands(name?: string) {
    return this.calls.filter((c) => name === undefined || c.command === name);
  }

  invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    this.calls.push({ command, args });
    const held = this.deferred.get(command);
    if (held) return new Promise<T>((resolve, reject) => held.push({ resolve: resolve as (v: unknown) => void, reject }));
    const answer = this.answers.get(command);
    const value = answer ? answer(args) : null;
    return value instanceof Failure ? Promise.reject(value.text) : Promise.resolve(value as T);
  }

  async listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    const listener = handler as (payload: unknown) => void;
    set.add(listener);
    return () => set!.delete(listener);
  }

  async emit(event: string, payload?: unknown): Promise<void> {
    this.emitted.push({ event, payload });
    this.dispatch(event, payload ?? null);
  }

  listening(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  private dispatch(event: string, payload: unknown) {
    for (const listener of [...(this.listeners.get(event) ?? [])]) listener(payload);
  }

  // Sends an event as the back end does.
  async fire(event: string, payload: unknown): Promise<void> {
    await act(async () => this.dispatch(event, payload));
  }

  async resize(): Promise<void> {
    await act(async () => this.resizeHandlers.forEach((h) => h()));
  }

  readonly window = {
    minimize: async () => void this.windowCalls.push("minimize"),
    maximize: async () => void this.windowCalls.push("maximize"),
    unmaximize: async () => void this.windowCalls.push("unmaximize"),
    close: async () => void this.windowCalls.push("close"),
    isMaximized: async () => this.maximized,
    onResized: async (handler: () => void) => {
      this.resizeHandlers.add(handler);
      return () => this.resizeHandlers.delete(handler);
    },
  };

  async openStore(file: string, options: { autoSave: boolean }): Promise<SettingsStore> {
    this.storeLog.push(`open ${file} autoSave=${options.autoSave}`);
    if (this.storeFails) throw new Error("store unavailable");
    return {
      get: async <T,>(key: string) => this.stored.get(key) as T | undefined,
      set: async (key, value) => {
        this.storeLog.push(`set ${key}=${JSON.stringify(value)}`);
        this.stored.set(key, value);
      },
      save: async () => void this.storeLog.push("save"),
    };
  }

  async saveDialog(options: SaveDialogOptions): Promise<string | null> {
    this.dialogs.push(options);
    return this.dialogAnswer;
  }
}

export const SESSION = {
  version: "6.1.0.18",
  platform: "windows",
  fullScreenMode: false,
  apiInfo: { dllVersion: "6.1.0.18", ostbusVersion: "8.5" },
  configInfo: { configFile: "C:\\Windows\\ostrel32.ini", exists: true, version: "6.1", valid: true, modified: false },
};

// Renders the whole page on `host` and lets its start-up requests run.
export async function renderPage(host: FakeHost, search = "?theme=light") {
  setHost(host);
  resetSettingsStore();
  const view = render(<App settings={initialSettings(search)} />);
  await act(async () => {
    await new Promise((r) => setTimeout(r, 0));
  });
  return view;
}
