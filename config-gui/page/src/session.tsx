// The last session record of the back end, from "session-data-changed" or the answer of
// `get_session_data`, whichever arrives last.

import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from "react";
import { host } from "./host";
import { fileLoaded, type SessionData } from "./logic/session";
import { Subscriptions } from "./requests";

const SessionContext = createContext<SessionData | null>(null);

export function SessionProvider({ children }: { children: ReactNode }) {
  const [session, setSession] = useState<SessionData | null>(null);

  useEffect(() => {
    const subscriptions = new Subscriptions();
    (async () => {
      await subscriptions.add<SessionData>("session-data-changed", setSession);
      if (!subscriptions.active) return;
      try {
        const answer = await host().invoke<SessionData>("get_session_data");
        if (subscriptions.active) setSession(answer);
      } catch (error) {
        console.error("Failed to fetch session data:", error);
      }
    })();
    return () => subscriptions.dispose();
  }, []);

  return <SessionContext.Provider value={session}>{children}</SessionContext.Provider>;
}

export function useSession(): SessionData | null {
  return useContext(SessionContext);
}

// Whether the back end holds a configuration read from the file, asked at the moment of
// the call. Without one (not read yet, missing or unreadable) the status bar says so, and
// a page's request for its part of the configuration fails without news for the user:
// the page shows its empty state and fills when the back end sends the values.
export function useFileLoaded(): () => boolean {
  const session = useSession();
  const latest = useRef(session);
  latest.current = session;
  return useCallback(() => fileLoaded(latest.current), []);
}
