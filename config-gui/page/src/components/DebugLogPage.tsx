// The debug-log page: level, file, size limit and mode of the RP1210 library's debug log.
// It shows what the back end reports and sends each change at once; a text typed and not
// yet left, and a change until its answer, is an edit in progress for the title bar.

import { useEffect, useId, useRef, useState, type SyntheticEvent } from "react";
import { useEditInProgress, useSending } from "../edits";
import { host } from "../host";
import {
  debugStateFrom, debugUpdate, EMPTY_DEBUG_STATE, levelShown, MAX_SIZE, sizeTextValid, type DebugConfig, type DebugState,
  type LogMode,
} from "../logic/debug";
import { request, Subscriptions } from "../requests";
import { fileLoaded } from "../logic/session";
import { useFileLoaded, useSession } from "../session";
import { useStrings } from "../settings";
import { Tooltip } from "./Tooltip";

const LEVELS = [0, 1, 2, 3, 4];
const MODES: { value: LogMode; key: string }[] = [
  { value: "replace", key: "DebugLogModeReplace" },
  { value: "append", key: "DebugLogModeAppend" },
];

export function DebugLogPage() {
  const t = useStrings();
  const [state, setState] = useState<DebugState>(EMPTY_DEBUG_STATE);
  const [fileText, setFileText] = useState("");
  const [sizeText, setSizeText] = useState("");
  // Whether the user has typed in the size field since it was last set, and whether a
  // typed size was refused when the field was left.
  const [sizeTyped, setSizeTyped] = useState(false);
  const [sizeRefused, setSizeRefused] = useState(false);
  const ids = useId();
  const sizeMessageId = `${ids}-size-message`;
  const loaded = useFileLoaded();
  const session = useSession();
  const loading = useRef(false);
  const stateRef = useRef(state);
  stateRef.current = state;
  const [sending, follow] = useSending();
  const typedChange = fileText !== (state.file ?? "") || (sizeTyped && sizeText !== (state.sizeText ?? ""));
  useEditInProgress(typedChange || sending, () => {
    const stored = stateRef.current;
    setFileText(stored.file ?? "");
    setSizeText(stored.sizeText ?? "");
    setSizeTyped(false);
    setSizeRefused(false);
  });

  useEffect(() => {
    const subscriptions = new Subscriptions();
    (async () => {
      await subscriptions.add<DebugConfig | null>("debug-config-changed", (payload) => {
        const next = debugStateFrom(payload);
        setState(next);
        setFileText(next.file ?? "");
        setSizeText(next.sizeText ?? "");
        setSizeTyped(false);
      });
      if (!subscriptions.active || loading.current) return;
      loading.current = true;
      await request(t("ErrorGetConfig"), "get_debug_config", undefined, loaded);
      loading.current = false;
    })();
    return () => subscriptions.dispose();
    // The page asks once each time it is created.
  }, []);

  const send = (change: DebugConfig) => {
    const update = debugUpdate(stateRef.current, change);
    if (update) void follow(request(t("ErrorUpdateConfig"), "update_debug_config", { debugConfig: update }));
  };

  const browse = async () => {
    let chosen: string | null;
    try {
      chosen = await host().saveDialog({
        title: t("DialogHeaderSelectLogFile"),
        filters: [{ name: "Log file", extensions: ["log", "txt"] }],
        defaultPath: state.file ? state.file : "debug.log",
      });
    } catch (error) {
      console.error("The file dialog failed:", error);
      return;
    }
    if (chosen === null || chosen === undefined) return;
    setFileText(chosen);
    send({ file: chosen });
  };

  const leaveSize = () => {
    setSizeTyped(false);
    const valid = sizeTextValid(sizeText);
    setSizeRefused(!valid);
    // A refused text gives way to the stored size, or to the empty field when none is stored.
    if (valid) send({ max_size: Number(sizeText.trim()) });
    else setSizeText(state.sizeText ?? "");
  };

  // A selection shows the stored value and nothing else: a choice made by any means is
  // sent, and the selection goes back to the stored value until the back end reports the
  // new one. The engine reports some keyboard choices by "input" alone, and an arrow key on
  // a closed selection by no event until the selection is left: each key is looked at too.
  const choose = (shown: string, change: (value: string) => DebugConfig) => (event: SyntheticEvent<HTMLSelectElement>) => {
    const select = event.currentTarget;
    if (select.value !== shown) send(change(select.value));
    select.value = shown;
  };

  // Without a configuration read from the file there are no settings to show or change;
  // the page says why in the words of the load's report: the file is missing, or the
  // reader's reason. Before the load has reported it says nothing.
  if (!fileLoaded(session)) {
    const info = session?.configInfo;
    const reason = !info ? null : !info.exists ? t("StatusConfigFileMissing") : info.loadError ?? null;
    return (
      <div className="page paper" data-testid="debug-log-page">
        <h2 className="pageHeading">{t("LabelDebugLogSettings")}</h2>
        <div className="centred">{reason}</div>
      </div>
    );
  }

  // Until the stored values have arrived nothing can be changed: a change would be laid
  // over values the page does not have.
  const waiting = state.level === null;
  const level = levelShown(state.level);
  const disabled = waiting || level === 0;
  // A stored level outside the choices shows as no choice rather than as a wrong one.
  const levelKnown = level !== null && LEVELS.includes(level);
  const levelShownText = levelKnown ? String(level) : "";
  const modeShownText = state.mode ?? "";
  const chooseLevel = choose(levelShownText, (value) => ({ level: Number(value) }));
  const chooseMode = choose(modeShownText, (value) => ({ mode: value as LogMode }));
  // A disabled size field shows no message: its text is not in use.
  const sizeError = !disabled && ((sizeTyped && !sizeTextValid(sizeText)) || sizeRefused);

  return (
    <div className="page paper" data-testid="debug-log-page">
      <h2 className="pageHeading">{t("LabelDebugLogSettings")}</h2>
      <div className="fieldColumn">
        <div className="field">
          <label className="caption" htmlFor={`${ids}-level`}>{t("LabelDebugLogLevel")}</label>
          <select id={`${ids}-level`} value={levelShownText} disabled={waiting}
            onChange={chooseLevel} onInput={chooseLevel} onKeyUp={chooseLevel}>
            {!levelKnown && <option value="" hidden />}
            {LEVELS.map((level) => (
              <option key={level} value={String(level)}>{t(`DebugLogLevel${level}`)}</option>
            ))}
          </select>
        </div>
        <div className="field">
          <label className="caption" htmlFor="debug-file">{t("LabelDebugLogFile")}</label>
          <div className="fieldRow">
            <input id="debug-file" type="text" value={fileText} disabled={disabled}
              onChange={(e) => setFileText(e.target.value)}
              onBlur={() => send({ file: fileText })}
            />
            <Tooltip text={t("TooltipBrowse")}>
              <button className="pageButton outlined large" disabled={disabled} onClick={() => void browse()}>
                {t("ButtonBrowse")}
              </button>
            </Tooltip>
          </div>
        </div>
        <div className="field">
          <label className="caption" htmlFor={`${ids}-size`}>{t("LabelDebugLogMaxSize")}</label>
          <input id={`${ids}-size`} type="text" value={sizeText} disabled={disabled} aria-invalid={sizeError}
            aria-describedby={sizeError ? sizeMessageId : undefined}
            className={sizeError ? "invalid" : undefined}
            onChange={(e) => {
              setSizeText(e.target.value);
              setSizeTyped(true);
              setSizeRefused(false);
            }}
            onBlur={leaveSize} />
          {sizeError && <span id={sizeMessageId} className="fieldMessage">{t("ErrorNumberRange", ["0", String(MAX_SIZE)])}</span>}
        </div>
        <div className="field">
          <label className="caption" htmlFor={`${ids}-mode`}>{t("LabelDebugLogMode")}</label>
          <select id={`${ids}-mode`} value={modeShownText} disabled={disabled}
            onChange={chooseMode} onInput={chooseMode} onKeyUp={chooseMode}>
            {state.mode === null && <option value="" hidden />}
            {MODES.map((mode) => (
              <option key={mode.value} value={mode.value}>{t(mode.key)}</option>
            ))}
          </select>
        </div>
      </div>
    </div>
  );
}
