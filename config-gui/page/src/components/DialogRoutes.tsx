// The dialogs opened by route: "dialog-open-route" adds a route, "dialog-close-route"
// removes it; a route whose base is "About" shows the About dialog.

import { lazy, Suspense, useEffect, useState } from "react";
import { closeRoute, openRoute, routeBase } from "../logic/routes";
import { Subscriptions } from "../requests";

const AboutDialog = lazy(() => import("./AboutDialog"));

export function DialogRoutes() {
  const [routes, setRoutes] = useState<readonly string[]>([]);

  useEffect(() => {
    const subscriptions = new Subscriptions();
    void subscriptions.add<string>("dialog-open-route", (route) => setRoutes((r) => openRoute(r, String(route))));
    void subscriptions.add<string>("dialog-close-route", (route) => setRoutes((r) => closeRoute(r, String(route))));
    return () => subscriptions.dispose();
  }, []);

  return (
    <>
      {routes.map((route) =>
        routeBase(route) === "About" ? (
          <Suspense key={route} fallback={null}>
            <AboutDialog route={route} />
          </Suspense>
        ) : null,
      )}
    </>
  );
}
