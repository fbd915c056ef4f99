// The one error dialog: shows the latest "request-failed" until it is closed.

import { useEffect, useState } from "react";
import type { RequestFailed } from "../requests";
import { Subscriptions } from "../requests";
import { useStrings } from "../settings";
import { Modal } from "./Modal";

export function ErrorDialog() {
  const t = useStrings();
  const [failure, setFailure] = useState<RequestFailed | null>(null);

  useEffect(() => {
    const subscriptions = new Subscriptions();
    void subscriptions.add<RequestFailed>("request-failed", (payload) =>
      setFailure({ title: String(payload?.title ?? ""), message: String(payload?.message ?? "") }),
    );
    return () => subscriptions.dispose();
  }, []);

  if (!failure) return null;
  const close = () => setFailure(null);
  return (
    <Modal title={failure.title} onDismiss={close} className="errorDialog">
      <p className="dialogText">{failure.message}</p>
      <div className="dialogActions">
        <button className="textButton" data-autofocus onClick={close}>{t("ButtonClose")}</button>
      </div>
    </Modal>
  );
}
