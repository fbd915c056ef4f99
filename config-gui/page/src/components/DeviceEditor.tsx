// The editor of the selected device: each field is checked while it is typed and sent to
// the back end when it is left.

import { useEffect, useState, type KeyboardEvent } from "react";
import {
  commitField, editorTexts, fieldInError, type DeviceRow, type EditorField, type EditorTexts,
} from "../logic/devices";
import { request } from "../requests";
import { useStrings } from "../settings";

const FIELDS: { field: EditorField; label: string; placeholder: boolean }[] = [
  { field: "name", label: "LabelDeviceName", placeholder: false },
  { field: "ean", label: "LabelDeviceEan", placeholder: true },
  { field: "serial", label: "LabelSerialNumber", placeholder: true },
  { field: "channel", label: "LabelChannel", placeholder: true },
  { field: "count", label: "LabelChannelCount", placeholder: true },
];

export function DeviceEditor({ row }: { row: DeviceRow }) {
  const t = useStrings();
  const [texts, setTexts] = useState<EditorTexts>(() => editorTexts(row));

  // The fields follow the row each time an event rebuilds it (its position or a value may
  // have changed, or a refused edit is to be shown as stored again).
  useEffect(() => {
    setTexts(editorTexts(row));
  }, [row]);

  const leave = (field: EditorField) => {
    const commit = commitField(row, field, texts);
    setTexts(commit.texts);
    if (commit.device) {
      void request(t("ErrorUpdateConfig"), "update_device", { index: row.deviceIndex, device: commit.device });
    }
  };

  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Enter" && !event.ctrlKey && !event.altKey && !event.shiftKey) event.currentTarget.blur();
  };

  return (
    <div className="editor">
      <h2 className="pageHeading">{t("LabelEditDevice")}</h2>
      <div className="fieldColumn">
        {FIELDS.map(({ field, label, placeholder }) => {
          const invalid = fieldInError(field, texts[field]);
          return (
            <label key={field} className="field">
              <span className="caption">{t(label)}</span>
              <input
                type="text"
                name={field}
                value={texts[field]}
                placeholder={placeholder ? t("NoValue") : undefined}
                aria-invalid={invalid}
                className={invalid ? "invalid" : undefined}
                onChange={(e) => setTexts((current) => ({ ...current, [field]: e.target.value }))}
                onBlur={() => leave(field)}
                onKeyDown={onKeyDown}
              />
            </label>
          );
        })}
      </div>
    </div>
  );
}
