// The edits in progress on the pages: a field typed in and not yet left, or a change sent
// to the back end and not yet answered. The title bar counts them as changes: its Save
// commits them and saves, its Revert discards them and reloads the file.

import { createContext, useCallback, useContext, useEffect, useId, useMemo, useRef, useState, type ReactNode } from "react";

interface EditsContextValue {
  inProgress: boolean;
  report(owner: string, inProgress: boolean): void;
  discarders: Map<string, () => void>;
}

const EditsContext = createContext<EditsContextValue>({
  inProgress: false,
  report: () => {},
  discarders: new Map(),
});

export function EditsProvider({ children }: { children: ReactNode }) {
  const [owners, setOwners] = useState<ReadonlySet<string>>(new Set());
  const discarders = useRef(new Map<string, () => void>()).current;
  const report = useCallback((owner: string, inProgress: boolean) => {
    setOwners((current) => {
      if (current.has(owner) === inProgress) return current;
      const next = new Set(current);
      if (inProgress) next.add(owner);
      else next.delete(owner);
      return next;
    });
  }, []);
  const value = useMemo(() => ({ inProgress: owners.size > 0, report, discarders }), [owners, report, discarders]);
  return <EditsContext.Provider value={value}>{children}</EditsContext.Provider>;
}

// Whether any part of the page has an edit in progress, and the way to drop them all.
export function useEdits(): { inProgress: boolean; discard(): void } {
  const { inProgress, discarders } = useContext(EditsContext);
  const discard = useCallback(() => discarders.forEach((drop) => drop()), [discarders]);
  return { inProgress, discard };
}

// Reports a part's edit in progress while `inProgress` holds; `discard` puts the part's
// fields back to the stored values. The report ends when the part is removed.
export function useEditInProgress(inProgress: boolean, discard: () => void): void {
  const owner = useId();
  const { report, discarders } = useContext(EditsContext);
  const latest = useRef(discard);
  latest.current = discard;
  useEffect(() => {
    discarders.set(owner, () => latest.current());
    return () => {
      discarders.delete(owner);
      report(owner, false);
    };
  }, [owner, report, discarders]);
  useEffect(() => report(owner, inProgress), [owner, report, inProgress]);
}

// Whether a change sent by the part is still waiting for its answer, and the wrapper that
// follows a request until it is answered.
export function useSending(): [boolean, <T>(pending: Promise<T>) => Promise<T>] {
  const [count, setCount] = useState(0);
  const follow = useCallback(<T,>(pending: Promise<T>) => {
    setCount((c) => c + 1);
    return pending.finally(() => setCount((c) => c - 1));
  }, []);
  return [count > 0, follow];
}
