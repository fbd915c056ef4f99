// The page: settings, session and theme around the application frame (title bar, the two
// pages behind a vertical tab bar, status bar, dialogs).

import { Suspense, useState } from "react";
import { DebugLogPage } from "./components/DebugLogPage";
import { DevicesPage } from "./components/DevicesPage";
import { DialogRoutes } from "./components/DialogRoutes";
import { ErrorBoundary } from "./components/ErrorBoundary";
import { ErrorDialog } from "./components/ErrorDialog";
import { DebugLogIcon, DevicesIcon } from "./components/Icons";
import { LoadErrorReport } from "./components/LoadErrorReport";
import { StatusBar } from "./components/StatusBar";
import { TitleBar } from "./components/TitleBar";
import { Tooltip } from "./components/Tooltip";
import { EditsProvider } from "./edits";
import { SessionProvider } from "./session";
import { initialSettings, SettingsProvider, useSettings, useStrings, type Settings } from "./settings";
import { themeVariables } from "./theme";

const TABS = [
  { id: "devices", title: "ButtonDevices", icon: DevicesIcon },
  { id: "debug", title: "ButtonDebugLog", icon: DebugLogIcon },
] as const;

function Navigation() {
  const t = useStrings();
  const [tab, setTab] = useState<(typeof TABS)[number]["id"]>("devices");
  return (
    <div className="navigation">
      <nav className="tabNav">
        <div role="tablist" aria-orientation="vertical" className="tabBar">
          {TABS.map(({ id, title, icon: Icon }) => (
            <Tooltip key={id} text={t(title)} placement="right">
              <button role="tab" aria-selected={tab === id} aria-label={t(title)} className="tab"
                tabIndex={tab === id ? 0 : -1} onClick={() => setTab(id)} onFocus={() => setTab(id)}
                onKeyDown={(e) => {
                  const step = e.key === "ArrowDown" ? 1 : e.key === "ArrowUp" ? -1 : 0;
                  if (step === 0) return;
                  e.preventDefault();
                  const tabs = e.currentTarget.closest('[role="tablist"]')!.querySelectorAll<HTMLElement>('[role="tab"]');
                  const here = [...tabs].indexOf(e.currentTarget);
                  tabs[(here + step + tabs.length) % tabs.length].focus();
                }}>
                <Icon />
              </button>
            </Tooltip>
          ))}
        </div>
      </nav>
      <main className="pageArea">
        <div role="tabpanel" className="tabPanel">
          {tab === "devices" ? <DevicesPage /> : <DebugLogPage />}
        </div>
      </main>
    </div>
  );
}

function Frame() {
  return (
    <EditsProvider>
      <TitleBar />
      <div className="mainContent">
        <hr className="divider" />
        <Suspense fallback={<div className="centred">Loading...</div>}>
          <Navigation />
        </Suspense>
        <hr className="divider" />
      </div>
      <StatusBar />
      <DialogRoutes />
      <ErrorDialog />
      <LoadErrorReport />
    </EditsProvider>
  );
}

function Themed() {
  const { settings } = useSettings();
  const t = useStrings();
  return (
    <div className="themeRoot" data-theme={settings.theme === "light" ? "light" : "dark"} style={themeVariables(settings.theme)}>
      <ErrorBoundary
        texts={{
          title: t("FallbackTitleFailedToRender"),
          info: t("FallbackInfoRetry"),
          retry: t("ButtonTryAgain"),
          retryTooltip: t("TooltipTryAgain"),
        }}
      >
        <Frame />
      </ErrorBoundary>
    </div>
  );
}

export function App({ settings = initialSettings() }: { settings?: Settings }) {
  return (
    <SettingsProvider initial={settings}>
      <SessionProvider>
        <Themed />
      </SessionProvider>
    </SettingsProvider>
  );
}
