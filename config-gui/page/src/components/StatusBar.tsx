// The status bar: the configuration file and its state on the left, the status icon on
// the right, which reads out the text of its tooltip.

import { fileStatusText, statusSummary } from "../logic/session";
import { useSession } from "../session";
import { useSettings } from "../settings";
import { CheckIcon, WarningIcon } from "./Icons";
import { Tooltip } from "./Tooltip";

export function StatusBar() {
  const { settings } = useSettings();
  const session = useSession();
  const status = statusSummary(session, settings.strings);
  return (
    <footer className="statusBarContainer">
      <div className="statusBar">
        <span className="statusFile caption" data-testid="status-file">{fileStatusText(session, settings.strings)}</span>
        <span className="titleSpacer" />
        <Tooltip text={status.tooltip} placement="top">
          <span className="statusIcon" role="img" aria-label={status.tooltip} data-testid="status-icon"
            data-status={status.ok ? "ok" : "warning"} tabIndex={0}>
            {status.ok ? <CheckIcon /> : <WarningIcon />}
          </span>
        </Tooltip>
      </div>
    </footer>
  );
}
