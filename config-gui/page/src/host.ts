import JSONbig from "json-bigint";

// Everything the page needs of the window program that hosts it: the back end's commands
// and events, the page's own events, the window operations, the settings store and the
// save dialog. The rest of the page reaches the host only through `host()`, so tests put a
// fake in its place with `setHost`.

export type Unlisten = () => void;

export interface WindowOps {
  minimize(): Promise<void>;
  maximize(): Promise<void>;
  unmaximize(): Promise<void>;
  close(): Promise<void>;
  isMaximized(): Promise<boolean>;
  onResized(handler: () => void): Promise<Unlisten>;
}

export interface SettingsStore {
  get<T>(key: string): Promise<T | null | undefined>;
  set(key: string, value: unknown): Promise<void>;
  save(): Promise<void>;
}

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface SaveDialogOptions {
  title: string;
  filters: FileFilter[];
  defaultPath: string;
}

export interface Host {
  // Runs a back-end command; rejects with the command's error text.
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  // Listens to an event, from the back end or from the page itself.
  listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten>;
  // Sends an event to every listener of the page.
  emit(event: string, payload?: unknown): Promise<void>;
  readonly window: WindowOps;
  // Opens the named settings file of the store.
  openStore(file: string, options: { autoSave: boolean }): Promise<SettingsStore>;
  // Asks the user for a file to save to; null when the dialog was cancelled.
  saveDialog(options: SaveDialogOptions): Promise<string | null>;
}

// The text of a failed call: the back end rejects with its error text, the page's own
// failures are errors.
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error !== null && typeof error === "object" && "message" in error) {
    return String((error as { message: unknown }).message);
  }
  return String(error);
}

// The embedding's side of the messaging: one JSON message per text. The page sends
// {"id", "cmd", "args"}; the back end answers {"id", "result"} or {"id", "error"} and
// sends events as {"event", "payload"}. The plug-ins are handed over as objects.
export interface HostBridge {
  send(text: string): void;
  onMessage(listener: (text: string) => void): void;
  window?: WindowOps;
  openStore?: Host["openStore"];
  saveDialog?: Host["saveDialog"];
}

// The messages' JSON: integers beyond the exact range of a script number (serial numbers
// are 64-bit) are read as bigint and written back digit for digit.
const wire = JSONbig({ useNativeBigInt: true });

type Listener = (payload: unknown) => void;

class EventBus {
  private readonly listeners = new Map<string, Set<Listener>>();

  add(event: string, listener: Listener): Unlisten {
    let set = this.listeners.get(event);
    if (!set) {
      set = new Set();
      this.listeners.set(event, set);
    }
    set.add(listener);
    return () => {
      set?.delete(listener);
    };
  }

  dispatch(event: string, payload: unknown): void {
    for (const listener of [...(this.listeners.get(event) ?? [])]) listener(payload);
  }
}

const noWindow: WindowOps = {
  minimize: async () => {},
  maximize: async () => {},
  unmaximize: async () => {},
  close: async () => window.close(),
  isMaximized: async () => false,
  onResized: async (handler) => {
    window.addEventListener("resize", handler);
    return () => window.removeEventListener("resize", handler);
  },
};

// A store kept in the browser's local storage, for a page shown without its program.
function localStore(file: string): SettingsStore {
  const read = (): Record<string, unknown> => {
    try {
      return JSON.parse(localStorage.getItem(file) ?? "{}") as Record<string, unknown>;
    } catch {
      return {};
    }
  };
  let values = read();
  return {
    get: async <T>(key: string) => values[key] as T | undefined,
    set: async (key, value) => {
      values = { ...values, [key]: value };
    },
    save: async () => localStorage.setItem(file, JSON.stringify(values)),
  };
}

export function createBridgeHost(bridge: HostBridge | null): Host {
  const bus = new EventBus();
  const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  let nextId = 1;

  bridge?.onMessage((text) => {
    let message: Record<string, unknown>;
    try {
      message = wire.parse(text) as Record<string, unknown>;
    } catch {
      console.error("Unreadable message from the back end:", text);
      return;
    }
    if (typeof message.event === "string") {
      bus.dispatch(message.event, message.payload ?? null);
      return;
    }
    const waiter = typeof message.id === "number" ? pending.get(message.id) : undefined;
    if (!waiter) return;
    pending.delete(message.id as number);
    if ("error" in message) waiter.reject(message.error);
    else waiter.resolve(message.result ?? null);
  });

  return {
    invoke<T>(command: string, args: Record<string, unknown> = {}) {
      if (!bridge) return Promise.reject("The back end is not connected");
      const id = nextId++;
      return new Promise<T>((resolve, reject) => {
        pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
        try {
          bridge.send(wire.stringify({ id, cmd: command, args }));
        } catch (error) {
          pending.delete(id);
          reject(errorText(error));
        }
      });
    },
    listen: async <T>(event: string, handler: (payload: T) => void) => bus.add(event, handler as Listener),
    emit: async (event, payload) => bus.dispatch(event, payload ?? null),
    window: bridge?.window ?? noWindow,
    openStore: bridge?.openStore ?? (async (file) => localStore(file)),
    saveDialog: bridge?.saveDialog ?? (async () => null),
  };
}

declare global {
  interface Window {
    __OSTEDIT_BRIDGE__?: HostBridge;
  }
}

let current: Host | null = null;

export function host(): Host {
  if (!current) current = createBridgeHost(window.__OSTEDIT_BRIDGE__ ?? null);
  return current;
}

// Puts `replacement` in place of the host (null: the next call connects afresh).
export function setHost(replacement: Host | null): void {
  current = replacement;
}
