// A date chosen as day, month and year, written as the page's language
// writes them; its value is the "YYYY-MM-DD" text the app stores.
import { useRef } from "preact/hooks";
import { currentLanguage } from "../strings/language.js";
import { daysIn, monthNames, partOrder, partText, pickedDate, readIso, yearsFor } from "./date-field.js";
import "./date-field.css";

// names: the accessible names of the parts, {day, month, year}.
export function DateField({ id, testid, value, onChange, disabled = false, label, names, inputRef }) {
  const lang = currentLanguage();
  const group = useRef(null);
  const now = new Date();
  const date = readIso(value);
  const months = monthNames(lang);
  const choices = {
    day: Array.from({ length: daysIn(date?.year ?? now.getFullYear(), date?.month ?? now.getMonth() + 1) }, (_, i) => i + 1),
    month: Array.from({ length: 12 }, (_, i) => i + 1),
    year: yearsFor(date, now),
  };
  // Read from the three controls, not the last value drawn: two parts changed
  // before the next draw both count.
  const pick = () => {
    const part = (name) => group.current.querySelector(`select[data-part=${name}]`).value;
    onChange(pickedDate({ year: part("year"), month: part("month"), day: part("day") }, new Date()));
  };
  return (
    <span class="date-field" role="group" aria-label={label} data-testid={testid} data-value={date ? value : ""} ref={group}>
      {partOrder(lang).map((part, i) => (
        <select key={part} id={i === 0 ? id : id && `${id}-${part}`} ref={i === 0 ? inputRef : undefined} class="control"
          data-part={part} aria-label={names[part]} disabled={disabled} value={date ? String(date[part]) : ""} onChange={pick}>
          {date ? null : <option value="">—</option>}
          {choices[part].map((n) => <option value={String(n)}>{part === "month" ? months[n - 1] : partText(part, n, lang)}</option>)}
        </select>
      ))}
    </span>
  );
}
