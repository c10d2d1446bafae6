// The licence sheet and the slow-default question, shown wherever a model
// is about to be downloaded or made the default.
import { modelsText as t } from "../strings/tables/models.js";
import { fill } from "../strings/language.js";
import { thisMachine } from "../strings/device.js";
import { Button } from "../components/controls.jsx";
import { Modal } from "../components/modal.jsx";
import { licenceQuestion } from "./licence.js";
import { slowDefaultQuestion } from "./slow-default.js";
import { displayName } from "./names.js";
import { openLink } from "./models-parts.jsx";

export function LicenceSheet() {
  const q = licenceQuestion.value;
  if (!q) return null;
  const licence = String(q.entry.licence ?? "");
  const unknown = licence === "" || licence.toLowerCase() === "unknown";
  return (
    <Modal labelledBy="licence-title" testId="licence-sheet" onClose={() => q.answer(false)}>
      <h2 id="licence-title">{fill(t.licenceTitle, { name: displayName(q.entry) })}</h2>
      <p>{fill(t.licenceLine, { licence: licence || "Unknown" })}</p>
      <p>{unknown ? t.licenceUnknown : t.licenceRules}</p>
      <p class="muted">{t.licenceNote}</p>
      {/^https:\/\//i.test(String(q.entry.licenceUrl ?? "")) ? <p><a href={q.entry.licenceUrl} data-testid="licence-link" onClick={(e) => { e.preventDefault(); openLink(q.entry.licenceUrl); }}>{t.readLicence}</a></p> : null}
      <div class="modal-actions">
        <Button onClick={() => q.answer(false)} data-testid="licence-cancel">{t.cancel}</Button>
        <Button kind="primary" autofocus onClick={() => q.answer(true)} data-testid="licence-accept">{t.acceptDownload}</Button>
      </div>
    </Modal>
  );
}

export function SlowDefaultDialog() {
  const q = slowDefaultQuestion.value;
  if (!q) return null;
  const device = thisMachine();
  return (
    <Modal labelledBy="slow-default-title" testId="slow-default-dialog" onClose={() => q.answer("keep")}>
      <h2 id="slow-default-title">{fill(t.slowTitle, { name: q.name, thisDevice: device })}</h2>
      <p>{q.facts.kind === "measured" ? fill(t.slowMeasured, q.facts) : fill(t.slowUntested, { thisDevice: device })}</p>
      <div class="modal-actions">
        <Button onClick={() => q.answer("keep")} data-testid="slow-default-keep">{t.keepCurrent}</Button>
        {q.facts.kind === "untested" ? <Button onClick={() => q.answer("test")} data-testid="slow-default-test">{t.testSpeed}</Button> : null}
        <Button kind="primary" autofocus onClick={() => q.answer("use")} data-testid="slow-default-use">{t.useAsDefault}</Button>
      </div>
    </Modal>
  );
}
