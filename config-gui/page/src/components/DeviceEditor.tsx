// The editor of the selected device: each field is checked while it is typed and sent to
// the back end when it is left. A field shows as an error, with the reason below it, once
// the user has typed a text that fails its check; a refused text returns to the stored
// value and the reason stays until the field is typed in again. A field left with its
// stored text (passed through, or typed back to it) is no change: nothing is checked or
// sent. A field typed in, and a change sent until its answer, is an edit in progress for the
// title bar's Save and Revert.

import { useEffect, useId, useState, type KeyboardEvent } from "react";
import {
  commitField, editorTexts, fieldProblem, isStoredText, type DeviceRow, type EditorField, type EditorTexts,
} from "../logic/devices";
import { useEditInProgress, useSending } from "../edits";
import { request } from "../requests";
import { useStrings } from "../settings";

const FIELDS: { field: EditorField; label: string; placeholder: boolean }[] = [
  { field: "name", label: "LabelDeviceName", placeholder: false },
  { field: "ean", label: "LabelDeviceEan", placeholder: true },
  { field: "serial", label: "LabelSerialNumber", placeholder: true },
  { field: "channel", label: "LabelChannel", placeholder: true },
  { field: "count", label: "LabelChannelCount", placeholder: true },
];

type Messages = Partial<Record<EditorField, string>>;

export function DeviceEditor({ row }: { row: DeviceRow }) {
  const t = useStrings();
  const idPrefix = useId();
  const [texts, setTexts] = useState<EditorTexts>(() => editorTexts(row));
  // The fields the user has typed in since their text was last set from the row.
  const [typed, setTyped] = useState<ReadonlySet<EditorField>>(new Set());
  // The reasons of the texts refused when their field was left.
  const [refused, setRefused] = useState<Messages>({});

  // The fields follow the row each time an event rebuilds it (its position or a value may
  // have changed, or a refused edit is to be shown as stored again).
  useEffect(() => {
    setTexts(editorTexts(row));
    setTyped(new Set());
  }, [row]);
  useEffect(() => setRefused({}), [row.id]);
  const [sending, follow] = useSending();
  const typedChange = FIELDS.some(({ field }) => typed.has(field) && !isStoredText(row, field, texts[field]));
  useEditInProgress(typedChange || sending, () => {
    setTexts(editorTexts(row));
    setTyped(new Set());
    setRefused({});
  });

  const problemText = (field: EditorField, text: string) => {
    const problem = fieldProblem(field, text);
    return problem ? t(problem.key, problem.args) : null;
  };

  const leave = (field: EditorField) => {
    const commit = commitField(row, field, texts);
    setRefused((current) => ({ ...current, [field]: commit.refused ? problemText(field, texts[field]) ?? undefined : undefined }));
    setTexts(commit.texts);
    setTyped((current) => new Set([...current].filter((f) => f !== field)));
    if (commit.device) {
      void follow(request(t("ErrorUpdateConfig"), "update_device", { index: row.deviceIndex, device: commit.device }));
    }
  };

  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key !== "Enter" || event.ctrlKey || event.altKey || event.shiftKey) return;
    // Leaving the field commits it; the focus stays in the field, so the keyboard goes on
    // from where it was.
    const input = event.currentTarget;
    input.blur();
    input.focus();
  };

  return (
    <div className="editor">
      <h2 className="pageHeading">{t("LabelEditDevice")}</h2>
      <div className="fieldColumn">
        {FIELDS.map(({ field, label, placeholder }) => {
          // A text typed back to the stored one is no edit and shows no reason.
          const edited = typed.has(field) && !isStoredText(row, field, texts[field]);
          const message = (edited ? problemText(field, texts[field]) : null) ?? refused[field] ?? null;
          const inputId = `${idPrefix}-${field}`;
          const messageId = `${inputId}-message`;
          // The caption names the field; the message, outside the label, describes it.
          return (
            <div key={field} className="field">
              <label className="caption" htmlFor={inputId}>{t(label)}</label>
              <input
                id={inputId}
                type="text"
                name={field}
                value={texts[field]}
                placeholder={placeholder ? t("NoValue") : undefined}
                aria-invalid={message !== null}
                aria-describedby={message !== null ? messageId : undefined}
                className={message !== null ? "invalid" : undefined}
                onChange={(e) => {
                  const text = e.target.value;
                  setTexts((current) => ({ ...current, [field]: text }));
                  setTyped((current) => new Set(current).add(field));
                  setRefused((current) => ({ ...current, [field]: undefined }));
                }}
                onBlur={() => leave(field)}
                onKeyDown={onKeyDown}
              />
              {message !== null && <span id={messageId} className="fieldMessage">{message}</span>}
            </div>
          );
        })}
      </div>
    </div>
  );
}
