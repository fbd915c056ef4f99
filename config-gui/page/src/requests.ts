// Commands as the page's parts run them: a failure is reported to the error dialog with
// the part's title and the command's error text.

import { errorText, host, type Unlisten } from "./host";

export interface RequestFailed {
  title: string;
  message: string;
}

export type Outcome<T> = { ok: true; value: T } | { ok: false };

export function reportFailure(title: string, error: unknown): void {
  const payload: RequestFailed = { title, message: errorText(error) };
  host()
    .emit("request-failed", payload)
    .catch((e) => console.error("Failed to report a failed request:", e));
}

// Runs `command`; a failure is reported unless `reported` says otherwise when it comes.
export async function request<T = unknown>(
  title: string,
  command: string,
  args?: Record<string, unknown>,
  reported: () => boolean = () => true,
): Promise<Outcome<T>> {
  try {
    return { ok: true, value: await host().invoke<T>(command, args) };
  } catch (error) {
    if (reported()) reportFailure(title, error);
    return { ok: false };
  }
}

// Subscriptions made one after another for a part of the page; `dispose` ends those made
// and any that is still being made.
export class Subscriptions {
  private readonly unlistens: Unlisten[] = [];
  private disposed = false;

  get active(): boolean {
    return !this.disposed;
  }

  async add<T>(event: string, handler: (payload: T) => void): Promise<void> {
    if (this.disposed) return;
    const unlisten = await host().listen<T>(event, (payload) => {
      if (!this.disposed) handler(payload);
    });
    if (this.disposed) unlisten();
    else this.unlistens.push(unlisten);
  }

  dispose(): void {
    this.disposed = true;
    for (const unlisten of this.unlistens.splice(0)) unlisten();
  }
}
