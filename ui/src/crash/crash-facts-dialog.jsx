// What a crash report contains, told before anyone is asked to send one. Each
// listed field names the report lines that carry it, so the list and the
// report the app builds can be held side by side.
import { useEffect, useRef } from "preact/hooks";
import { crashText } from "../strings/tables/crash.js";
import { Button } from "../components/controls.jsx";
import { Modal } from "../components/modal.jsx";
import { crashNote } from "./crash-note-dialog.jsx";
import { REPORT_FACTS } from "./crash-note.js";

// The privacy section's way in.
export function CrashFactsLink() {
  return <Button small onClick={() => crashNote().openFacts()} data-testid="crash-report-facts-link">{crashText.factsLink}</Button>;
}

export function CrashFactsDialog() {
  const s = crashNote();
  const shown = s.facts.value;
  const dialog = useRef(null);
  useEffect(() => {
    if (!shown) return undefined;
    const before = document.activeElement;
    requestAnimationFrame(() => dialog.current?.querySelector("[data-testid=crash-report-facts-close]")?.focus({ preventScroll: true }));
    return () => {
      // The section behind may have been drawn anew meanwhile: then its link takes the focus.
      const back = before?.isConnected && before !== document.body ? before : document.querySelector("[data-testid=crash-report-facts-link]");
      back?.focus?.();
    };
  }, [shown]);
  if (!shown) return null;
  const t = crashText.facts;
  return (
    <Modal labelledBy="crash-report-facts-title" testId="crash-report-facts-dialog" holdWindow dialogRef={dialog} class="modal-card crash-facts"
      onClose={s.closeFacts}>
      <h2 id="crash-report-facts-title">{t.title}</h2>
      <h3>{t.askHeading}</h3>
      <p>{t.ask}</p>
      <p>{t.local}</p>
      <h3>{t.carriesHeading}</h3>
      <ul data-testid="crash-report-facts-fields">
        {REPORT_FACTS.map(([id, lines]) => (
          <li key={id} data-fact={id} data-lines={lines.join("\n")}><strong>{t.fields[id].name}</strong>: {t.fields[id].what}</li>
        ))}
      </ul>
      <h3>{t.neverHeading}</h3>
      <p>{t.never}</p>
      <p>{t.yours}</p>
      <p>{t.exact}</p>
      <h3>{t.whereHeading}</h3>
      <p>{t.where}</p>
      <p>{t.contact}</p>
      <h3>{t.switchHeading}</h3>
      <p>{t.switch}</p>
      <div class="modal-actions">
        <Button kind="primary" onClick={s.closeFacts} data-testid="crash-report-facts-close">{t.close}</Button>
      </div>
    </Modal>
  );
}
