// The short lines a turn carries besides its text: the model-change
// divider, where a reply was answered (and why here), the mark of a reply
// that waited for a yes, and the wait for a document still being read.
import { useEffect, useState } from "preact/hooks";
import { chatText as t } from "../strings/tables/chat.js";
import { fill } from "../strings/language.js";
import { documentWaitLine, houseLines, switchName } from "./turn-words.js";
import { linkStore } from "../link/link-app.js";
import { consentStore } from "../network/stores.js";
import { documentsStore } from "../memory/memory-app.js";

// The paired devices as the link store last read them.
function house() {
  const link = linkStore();
  return { devices: link.devices.value, thisName: link.status.value?.name ?? "" };
}

export function SwitchDivider({ to, modelName }) {
  if (!to) return null;
  return (
    <p class="model-switch-divider muted small" role="separator" data-testid="model-switch-divider" title={t.switchedTip}>
      <span>{fill(t.switchedTo, { name: switchName(to, modelName, house().devices) })}</span>
    </p>
  );
}

// The live reply's own model change, above the question it answers; only
// this small part redraws while the reply streams.
export function LiveSwitch({ record, modelName }) {
  return <SwitchDivider to={record.stream.state.value.modelChanged?.to ?? null} modelName={modelName} />;
}

export function HouseLines({ m }) {
  const lines = houseLines(m, house());
  return lines.map((l) => <p class="house-line muted small" data-testid={l.id} key={l.id}>{l.text}</p>);
}

// `live`: the running reply, which asked since it began.
export function AskedMarker({ id, live = false }) {
  if (!live && (!id || !consentStore().asked.value.has(id))) return null;
  return <a class="asked-marker small" href="#/network" data-testid="asked-permission" title={t.askedTip}>{t.askedPermission}</a>;
}

// Whether the live reply has asked a network question since it began.
export function askedLive(record) {
  return !!record && (consentStore().threadCounts.value[record.threadId] ?? 0) > (record.questionsSeen ?? 0);
}

// While the reply has written nothing and a document is still being read.
export function DocumentWait({ startedAt, now = () => Date.now() }) {
  const docs = documentsStore();
  const reading = docs.importing.value !== null;
  const [, setTick] = useState(0);
  useEffect(() => {
    if (!reading) return undefined;
    const id = setInterval(() => setTick((n) => n + 1), 500);
    return () => clearInterval(id);
  }, [reading]);
  if (!reading) return null;
  const at = now();
  const began = docs.importStartedAt.value;
  const line = documentWaitLine(at - (startedAt ?? at), docs.ingestProgress.value, began ? at - began : 0);
  return (
    <div class="document-wait muted" role="status" data-testid="document-wait">
      <p>{t.workingOnIt}</p>
      {line ? <p data-testid="document-wait-line">{line}</p> : null}
    </div>
  );
}
