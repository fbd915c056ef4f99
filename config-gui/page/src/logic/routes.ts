// Dialog routes: a base name, optionally followed by "/" and integers ("About", "Item/3").

export function routeBase(route: string): string | null {
  const trimmed = route.trim();
  if (trimmed === "") return null;
  const parts = trimmed.split("/");
  if (!parts.slice(1).every((p) => /^[+-]?\d+$/.test(p))) return null;
  return parts[0];
}

export function openRoute(routes: readonly string[], route: string): readonly string[] {
  if (routeBase(route) === null || routes.includes(route)) return routes;
  return [...routes, route];
}

export function closeRoute(routes: readonly string[], route: string): readonly string[] {
  return routes.includes(route) ? routes.filter((r) => r !== route) : routes;
}
