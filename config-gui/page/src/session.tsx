// The last session record of the back end, from "session-data-changed" or the answer of
// `get_session_data`, whichever arrives last.

import { createContext, useContext, useEffect, useState, type ReactNode } from "react";
import { host } from "./host";
import type { SessionData } from "./logic/session";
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
