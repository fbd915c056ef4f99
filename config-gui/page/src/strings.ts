// The page's texts: one table per language, written as lines "key = text", and the lookup.

const EN_LINES = [
  "# Shell",
  "AppTitle = Ostrel RP1210 Configuration Tool",
  "ButtonSave = Save configuration",
  "ButtonRevert = Revert changes",
  "ButtonMore = More",
  "MenuItemConfiguration = Configuration file",
  "MenuItemSaveConfigurationFile = Save",
  "MenuItemRevertConfigurationFile = Revert changes",
  "MenuItemHelp = Help",
  "MenuItemUserGuide = Ostrel RP1210C User Guide...",
  "MenuItemReleaseNotes = Release Notes...",
  "MenuItemAbout = About...",
  "SelectOptionThemeDarkMode = Dark Mode",
  "SelectOptionThemeLightMode = Light Mode",
  "ButtonDevices = Configure devices",
  "ButtonDebugLog = Debug log settings",
  "ErrorSaveConfigFailed = Failed to save the configuration file",
  "ErrorLoadConfigFailed = Failed to load the configuration file",
  "ErrorOpenUserGuide = Failed to open the User Guide",
  "ErrorOpenReleaseNotes = Failed to open Release notes",
  "StatusConfigFileModified = Modified",
  "StatusConfigFileMissing = Configuration file not found",
  "StatusConfigFileInvalid = Configuration file is invalid",
  "StatusConfigFileVersionMismatch = Configuration file version mismatch",
  "StatusConfigFileOk = Configuration file OK",
  "StatusDllMissing = RP1210 DLL not found",
  "StatusDllVersionMismatch = RP1210 DLL version mismatch",
  "StatusDllOk = RP1210 DLL OK",
  "StatusNoSessionData = Failed to get RP1210 status",
  "FallbackTitleFailedToRender = Failed to Render",
  "FallbackInfoRetry = Please try again, restart the application, or contact Ostrel support.",
  "ButtonTryAgain = Try Again",
  "TooltipTryAgain = Try rendering the component again",
  "ButtonCancel = Cancel",
  "ButtonOpen = Open configuration file",
  "ButtonDragReorder = Drag to reorder",
  "Device = Device",
  "ErrorInvalidName = Only letters, numbers and the special characters , . / - _ and single spaces are allowed. Must contain at least one letter or number.",
  "LabelConnectedDevices = Connected devices",
  "LabelFailed = Failed",
  "LabelNo = No",
  "LabelNone = None",
  "LabelSuccess = Success",
  "LabelYes = Yes",
  "MenuItemDevices = Devices",
  "MenuItemOpenConfigurationFile = Open...",
  "MenuItemResetZoom = Reset Zoom",
  "MenuItemScanForDevices = Scan For Devices",
  "MenuItemToggleFullScreen = Toggle Full Screen",
  "MenuItemView = View",
  "MenuItemZoomIn = Zoom In",
  "MenuItemZoomOut = Zoom Out",
  "ScanForDevices = Scan for devices",
  "SearchPlaceholder = Search...",
  "",
  "# Devices page",
  "ButtonAddDevice = Add device",
  "ButtonAddConnectedDevice = Add connected device",
  "ButtonAutoconfigure = Autoconfigure connected devices",
  "ButtonDeleteDevice = Remove device",
  "ButtonDeleteNamedDevice = Remove {0}",
  "StatusDeviceRemoved = Removed {0}",
  "TooltipReorderDevice = Drag to reorder devices",
  "LabelDeviceListWidth = Device list width",
  "NoConfiguredDevices = No configured devices",
  "NoSelectedItem = Select a device to see details",
  "UnnamedItem = (untitled)",
  "LabelDeviceEanAbbreviation = EAN",
  "LabelSerialNumberAbbreviation = S/N",
  "LabelChannelNoAbbreviation = CH",
  "LabelEditDevice = Edit device",
  "LabelDeviceName = Device name",
  "LabelDeviceEan = Device EAN",
  "LabelSerialNumber = Serial number",
  "LabelChannel = Channel number (the first channel is 0)",
  "LabelChannelCount = Number of channels",
  "NoValue = -",
  "NewDeviceName = Ostrel device",
  "ScanningForDevices = Scannning for devices...",
  "NoConnectedDevices = No connected devices",
  "ErrorGetDevices = Failed to get device list",
  "ErrorUpdateConfig = Failed to update configuration",
  "ErrorAutoconfigureFailed = Autoconfiguration failed",
  "ErrorScanForDevices = Failed to scan for devices",
  "ErrorInvalidEan = Only digits and dashes are allowed, with at least one digit.",
  "ErrorNumberRange = Enter a whole number from {0} to {1}.",
  "",
  "# Debug-log page and dialogs",
  "LabelDebugLogSettings = Debug log settings",
  "LabelDebugLogLevel = Debug log level",
  "DebugLogLevel0 = 0 - No debugging to be accomplished",
  "DebugLogLevel1 = 1 - Only Connect/Disconnect/Error Messages",
  "DebugLogLevel2 = 2 - Add RP1210_SendCommand calls",
  "DebugLogLevel3 = 3 - Add all Sent Messages (with filtering)",
  "DebugLogLevel4 = 4 - Add all Received Messages (with filtering)",
  "LabelDebugLogFile = Log file",
  "ButtonBrowse = Browse",
  "TooltipBrowse = Browse",
  "DialogHeaderSelectLogFile = Select log file",
  "LabelDebugLogMaxSize = Maximum log size (in kilobytes, kB)",
  "LabelDebugLogMode = Log mode",
  "DebugLogModeReplace = Replace log file",
  "DebugLogModeAppend = Append to end of log file",
  "ErrorGetConfig = Failed to get debug log configuration",
  "ErrorRequestFailedTitle = Request Failed",
  "ErrorRequestFailed = The request failed. Please try again or contact support if the error persists.",
  "ButtonClose = Close",
  "DialogHeaderAbout = About",
  "LabelVersion = Version",
  "LabelVersionApi = RP1210 DLL Version",
  "LabelVersionOstbus = Ostbus Version",
  "NotFound = Not found",
];

const TABLES: Record<string, string> = { en: EN_LINES.join("\r\n") };

export type Strings = ReadonlyMap<string, string>;

// Reads a table: one "key = text" a line; blank lines and lines starting with "#" are
// skipped, and so are lines without "=" or with an empty key; a later key wins.
export function parseStrings(text: string): Strings {
  const table = new Map<string, string>();
  for (const raw of text.split("\n")) {
    const line = raw.trim();
    if (line === "" || line.startsWith("#")) continue;
    const eq = line.indexOf("=");
    if (eq < 0) continue;
    const key = line.slice(0, eq).trim();
    if (key === "") continue;
    table.set(key, line.slice(eq + 1).trim());
  }
  return table;
}

const parsed = new Map<string, Strings>();

// The table of `language`; a language without one gets the English table. Only the
// page's own tables count (not what every object has, such as "constructor").
export function stringsFor(language: string): Strings {
  const name = Object.prototype.hasOwnProperty.call(TABLES, language) ? language : "en";
  let table = parsed.get(name);
  if (!table) {
    table = parseStrings(TABLES[name]);
    parsed.set(name, table);
  }
  return table;
}

// The text of `key` (the key itself when the table lacks it), with the first "{0}",
// "{1}", ... replaced by the argument of that position.
export function getString(
  strings: Strings,
  key: string,
  args: ReadonlyArray<string | number> = [],
  language = "en",
): string {
  let text = strings.get(key);
  if (text === undefined) return key;
  args.forEach((arg, i) => {
    const value = typeof arg === "number" ? arg.toLocaleString(language) : arg;
    text = text!.replace(`{${i}}`, () => value);
  });
  return text;
}
