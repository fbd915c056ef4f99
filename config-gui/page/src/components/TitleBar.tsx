// The page's own title bar: logo, Save, Revert and More, the product name, the theme
// switch and the window buttons; it also serves the keyboard shortcuts.

import { useCallback, useEffect, useRef, useState, type MouseEvent } from "react";
import { useEdits } from "../edits";
import { host } from "../host";
import { CLOSE_SHORTCUT, SAVE_SHORTCUT, displayShortcut, matchesShortcut } from "../logic/shortcuts";
import { reportFailure, request } from "../requests";
import { useSession } from "../session";
import { useSettings, useStrings } from "../settings";
import { isLight } from "../theme";
import {
  CloseGlyph, Logo, MaximizeGlyph, MinimizeGlyph, MoonIcon, MoreIcon, RestoreGlyph, RevertIcon, SaveIcon, SunIcon,
} from "./Icons";
import { MoreMenu } from "./MoreMenu";
import { Tooltip } from "./Tooltip";

function useWindowMaximized(): boolean {
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    let live = true;
    let unlisten: (() => void) | null = null;
    const read = () =>
      host().window.isMaximized().then((m) => live && setMaximized(m), (e) => console.error("Failed to read the window state:", e));
    read();
    host().window.onResized(read).then(
      (u) => (live ? (unlisten = u) : u()),
      (e) => console.error("Failed to follow the window size:", e),
    );
    return () => {
      live = false;
      unlisten?.();
    };
  }, []);
  return maximized;
}

// A field being edited is left, so that its change is committed (and sent) before a save;
// the focus then goes back to it.
function commitFieldInEdit() {
  const active = document.activeElement;
  if (active instanceof HTMLElement && active !== document.body) {
    active.blur();
    active.focus();
  }
}

// A press of the pointer on Save or Revert leaves the focus where it is, so the field
// being edited is not left by it: Save commits the field itself, Revert drops its text.
const keepFocus = (event: MouseEvent) => event.preventDefault();

export function TitleBar() {
  const t = useStrings();
  const { settings, update } = useSettings();
  const session = useSession();
  const edits = useEdits();
  const [saving, setSaving] = useState(false);
  const [reverting, setReverting] = useState(false);
  const savingRef = useRef(false);
  const revertingRef = useRef(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const moreRef = useRef<HTMLButtonElement>(null);
  const maximized = useWindowMaximized();
  const light = isLight(settings.theme);

  const save = useCallback(async () => {
    if (savingRef.current) return;
    savingRef.current = true;
    setSaving(true);
    await request(t("ErrorSaveConfigFailed"), "save_config");
    savingRef.current = false;
    setSaving(false);
  }, [t]);

  const revert = useCallback(async () => {
    if (revertingRef.current) return;
    revertingRef.current = true;
    setReverting(true);
    await request(t("ErrorLoadConfigFailed"), "load_config");
    revertingRef.current = false;
    setReverting(false);
  }, [t]);

  const closeWindow = useCallback(() => {
    host().window.close().catch((e) => reportFailure(t("ErrorRequestFailedTitle"), e));
  }, [t]);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (matchesShortcut(SAVE_SHORTCUT, event)) {
        event.preventDefault();
        commitFieldInEdit();
        void save();
      } else if (matchesShortcut(CLOSE_SHORTCUT, event)) {
        event.preventDefault();
        closeWindow();
      }
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [save, closeWindow]);

  // An edit in progress on a page counts as a change of the loaded file.
  const changed = session?.configInfo?.modified === true || (edits.inProgress && !!session?.configInfo);
  const saveClicked = () => {
    commitFieldInEdit();
    return save();
  };
  const revertClicked = () => {
    edits.discard();
    return revert();
  };
  // Save and Revert disable themselves while they run, and stay so once nothing is
  // changed; pressed from the keyboard, they hand the focus to the More button, so that
  // it does not fall out of the page. (A click from the keyboard has no pointer detail.)
  const pressed = (action: () => Promise<void>) => (event: MouseEvent<HTMLButtonElement>) => {
    if (event.detail === 0 && event.currentTarget === document.activeElement) moreRef.current?.focus();
    void action();
  };
  const windowOp = (op: () => Promise<void>) => () => {
    op().catch((e) => console.error("Window operation failed:", e));
  };

  return (
    <header className="titleBarContainer">
      <div className="titleBar draggable">
        <span className="titleLogo">
          <Logo light={light} size={28} />
        </span>
        <Tooltip text={`${t("ButtonSave")} (${displayShortcut(SAVE_SHORTCUT)})`}>
          <button className="iconButton nonDraggable" aria-label={t("ButtonSave")} disabled={saving || !changed}
            onMouseDown={keepFocus} onClick={pressed(saveClicked)}>
            <SaveIcon />
          </button>
        </Tooltip>
        <Tooltip text={t("ButtonRevert")}>
          <button className="iconButton nonDraggable" aria-label={t("ButtonRevert")} disabled={reverting || !changed}
            onMouseDown={keepFocus} onClick={pressed(revertClicked)}>
            <RevertIcon />
          </button>
        </Tooltip>
        <span className="menuAnchor">
          <Tooltip text={t("ButtonMore")}>
            <button ref={moreRef} className="iconButton nonDraggable" aria-label={t("ButtonMore")} aria-haspopup="menu"
              aria-expanded={menuOpen} onClick={() => setMenuOpen(true)}>
              <MoreIcon />
            </button>
          </Tooltip>
          {menuOpen && (
            <MoreMenu
              anchor={moreRef.current}
              onClose={() => setMenuOpen(false)}
              menus={[
                {
                  id: "configuration",
                  label: t("MenuItemConfiguration"),
                  items: [
                    {
                      label: t("MenuItemSaveConfigurationFile"),
                      hint: displayShortcut(SAVE_SHORTCUT),
                      disabled: saving || !changed,
                      action: () => void save(),
                    },
                    { label: t("MenuItemRevertConfigurationFile"), disabled: reverting || !changed, action: () => void revert() },
                  ],
                },
                {
                  id: "help",
                  label: t("MenuItemHelp"),
                  items: [
                    { label: t("MenuItemUserGuide"), action: () => void request(t("ErrorOpenUserGuide"), "open_user_guide") },
                    { label: t("MenuItemReleaseNotes"), action: () => void request(t("ErrorOpenReleaseNotes"), "open_release_notes") },
                    { label: "", divider: true },
                    {
                      label: t("MenuItemAbout"),
                      action: () => void host().emit("dialog-open-route", "About").catch((e) => console.error(e)),
                    },
                  ],
                },
              ]}
            />
          )}
        </span>
        <h1 className="appTitle">{t("AppTitle")}</h1>
        <span className="titleSpacer" />
        <Tooltip text={light ? t("SelectOptionThemeDarkMode") : t("SelectOptionThemeLightMode")}>
          <button className="iconButton nonDraggable"
            aria-label={light ? t("SelectOptionThemeDarkMode") : t("SelectOptionThemeLightMode")}
            onClick={() => update({ theme: light ? "dark" : "light" })}>
            {light ? <MoonIcon /> : <SunIcon />}
          </button>
        </Tooltip>
        <button className="windowButton nonDraggable" aria-label="Minimize" onClick={windowOp(() => host().window.minimize())}>
          <MinimizeGlyph />
        </button>
        {maximized ? (
          <button className="windowButton nonDraggable" aria-label="Restore" onClick={windowOp(() => host().window.unmaximize())}>
            <RestoreGlyph />
          </button>
        ) : (
          <button className="windowButton nonDraggable" aria-label="Maximize" onClick={windowOp(() => host().window.maximize())}>
            <MaximizeGlyph />
          </button>
        )}
        <button className="windowButton closeButton nonDraggable" aria-label="Close" onClick={closeWindow}>
          <CloseGlyph />
        </button>
      </div>
    </header>
  );
}
