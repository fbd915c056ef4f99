// Shows why the file could not be read, once for each failed load: the session record
// carries the reader's reason until a load succeeds.

import { useEffect, useRef } from "react";
import { reportFailure } from "../requests";
import { useSession } from "../session";
import { useStrings } from "../settings";

export function LoadErrorReport() {
  const t = useStrings();
  const loadError = useSession()?.configInfo?.loadError ?? null;
  const shown = useRef<string | null>(null);

  useEffect(() => {
    if (loadError !== null && loadError !== shown.current) reportFailure(t("ErrorLoadConfigFailed"), loadError);
    shown.current = loadError;
  }, [loadError, t]);
  return null;
}
