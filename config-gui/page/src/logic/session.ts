// The records the back end sends about the session, and what the status icon makes of
// them.

import { getString, type Strings } from "../strings";

export interface ApiInfo {
  dllVersion: string | null;
  ostbusVersion: string | null;
}

export interface ConfigInfo {
  configFile: string;
  exists: boolean;
  version: string | null;
  valid: boolean;
  modified: boolean;
  // Why the last load of the file failed, in the reader's words (null after a good load).
  loadError?: string | null;
}

export interface SessionData {
  version: string;
  platform: string;
  fullScreenMode: boolean;
  apiInfo: ApiInfo | null;
  configInfo: ConfigInfo | null;
}

// Whether the session names a file that exists and was read.
export function fileLoaded(session: SessionData | null): boolean {
  const info = session?.configInfo;
  return !!info && info.exists && info.valid;
}

// The first two parts of a version text: "6.1.0.18" gives "6.1".
export function versionPrefix(version: string): string {
  return version.split(".").slice(0, 2).join(".");
}

export function versionsMatch(a: string | null | undefined, b: string | null | undefined): boolean {
  if (!a || !b) return false;
  return versionPrefix(a) === versionPrefix(b);
}

export interface StatusSummary {
  ok: boolean;
  tooltip: string;
}

export function statusSummary(session: SessionData | null, strings: Strings): StatusSummary {
  const t = (key: string) => getString(strings, key);
  if (!session) return { ok: false, tooltip: t("StatusNoSessionData") };
  let ok = true;
  let library: string;
  if (!session.apiInfo) {
    ok = false;
    library = t("StatusDllMissing");
  } else if (!versionsMatch(session.apiInfo.dllVersion, session.version)) {
    ok = false;
    library = t("StatusDllVersionMismatch");
  } else {
    library = t("StatusDllOk");
  }
  const info = session.configInfo;
  let file: string;
  if (!info || info.configFile === "" || !info.exists) {
    ok = false;
    file = t("StatusConfigFileMissing");
  } else if (!info.valid) {
    ok = false;
    file = t("StatusConfigFileInvalid");
  } else if (!versionsMatch(info.version, session.version)) {
    ok = false;
    file = t("StatusConfigFileVersionMismatch");
  } else {
    file = t("StatusConfigFileOk");
  }
  return { ok, tooltip: `${library}\n${file}` };
}

// The status bar's left text: the file, whether it is modified, whether it is missing.
export function fileStatusText(session: SessionData | null, strings: Strings): string {
  const info = session?.configInfo;
  if (!info) return "";
  let text = info.configFile;
  if (info.modified) text += ` (${getString(strings, "StatusConfigFileModified")})`;
  if (!info.exists) text += ` - ${getString(strings, "StatusConfigFileMissing")}`;
  return text;
}
