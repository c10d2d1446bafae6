// The "What was sent" tab: the app's record of one reply's request to a
// chat server, as sizes and fingerprints; never the words themselves.
import { sidePanelText as t } from "../strings/tables/side-panel.js";
import { counted, currentLanguage, fill } from "../strings/language.js";
import { formatSize } from "../models/names.js";
import { memoryLink, sentId, sentRecord, openSent, closeSent } from "./side-panel-state.js";

const n = (v) => Math.max(0, Number(v) || 0);
const print = (hash, length) => String(hash ?? "").slice(0, length);

// "Sent 2 memories, your profile, 3 messages of this conversation, no files. … 1 KB out."
export function sentSummary(r) {
  const memories = (r.memories ?? []).length;
  const turns = (r.historyTurnIds ?? []).length;
  const parts = [
    counted(t.sentPartMemoryOne, t.sentPartMemoryMany, memories),
    r.profileSent ? t.sentPartProfile : t.sentPartNoProfile,
    counted(t.sentPartMessageOne, t.sentPartMessageMany, turns),
    t.sentPartNoFiles,
  ];
  let text = fill(t.sentSummary, { parts: parts.join(t.sentPartsJoin) });
  if (n(r.privateHeldBack) > 0) text += ` ${counted(t.sentHeldOne, t.sentHeldMany, n(r.privateHeldBack))}`;
  return `${text} ${fill(t.sentOut, { size: formatSize(n(r.bytesOut)) })}`;
}

// The destination line; the host in brackets only where the label is not it.
export function sentDestination(r, label, when) {
  const name = label || r.providerId;
  const to = name && name !== r.host ? fill(t.sentToLabel, { label: name, host: r.host, model: r.model })
    : fill(t.sentToHost, { host: r.host, model: r.model });
  return `${to} ${fill(t.sentAt, { when })}`;
}

function Print({ hash }) {
  return <code class="sent-print" title={t.sentFingerprintTip}>{print(hash, 10)}</code>;
}

function Part({ name, children }) {
  return <li class="sent-part"><strong>{name}</strong> <span>{children}</span></li>;
}

function MemoryRow({ m, at }) {
  const forgotten = m.state === "forgotten";
  const id = forgotten ? String(at + 1) : print(m.memoryId, 8);
  const note = forgotten ? t.sentForgotten : m.state === "edited" ? t.sentEdited : null;
  return (
    <li class="sent-memory" data-testid="sent-memory" data-state={m.state}>
      <span>{fill(t.sentMemory, { id })} · {formatSize(n(m.bytes))} </span>
      {m.hash ? <Print hash={m.hash} /> : null}
      {note ? <span class="muted"> · {note}</span> : null}
      {!forgotten ? (
        <button type="button" class="btn btn-quiet btn-small" onClick={() => memoryLink("open", m.memoryId)}>{t.sentOpenNow}</button>
      ) : null}
    </li>
  );
}

function Record({ r, label }) {
  const turns = (r.historyTurnIds ?? []).length;
  const withheld = (r.withheldTurnIds ?? []).length;
  const memories = r.memories ?? [];
  const held = n(r.privateHeldBack);
  const when = new Date(n(r.atMs)).toLocaleString(currentLanguage());
  let conversation = fill(counted(t.sentHistoryOne, t.sentHistoryMany, turns), { tokens: n(r.historyTokens) });
  if (withheld) conversation += ` ${counted(t.sentWithheldOne, t.sentWithheldMany, withheld)}`;
  return (
    <>
      <p data-testid="sent-summary">{sentSummary(r)}</p>
      <p data-testid="sent-destination">{sentDestination(r, label, when)}</p>
      <p class="muted">{t.sentAbout}</p>
      <ul class="sent-parts">
        <Part name={t.sentInstructions}>
          {formatSize(n(r.systemBytes))} <Print hash={r.systemHash} />
          {r.systemVersion ? fill(t.sentPromptVersion, { v: r.systemVersion }) : null}
        </Part>
        <Part name={t.sentProfile}>
          {r.profileSent ? <>{fill(t.sentProfileSent, { size: formatSize(n(r.profileBytes)) })} <Print hash={r.profileHash} /></> : t.sentProfileNot}
        </Part>
        <Part name={t.sentConversation}>{conversation}</Part>
        <Part name={t.sentFiles}>{t.sentFilesNone}</Part>
        <Part name={t.sentSize}>{fill(t.sentSizeLine, { out: formatSize(n(r.bytesOut)), in: formatSize(n(r.bytesIn)) })}</Part>
      </ul>
      <h4>{fill(t.sentMemories, { n: memories.length })}</h4>
      {memories.length ? <ul class="sent-memories">{memories.map((m, i) => <MemoryRow key={i} m={m} at={i} />)}</ul>
        : <p class="muted">{t.sentMemoriesNone}</p>}
      <p data-testid="sent-held">{held ? counted(t.sentHeldMatchedOne, t.sentHeldMatchedMany, held) : t.sentHeldNone}</p>
    </>
  );
}

export function SentTab({ store }) {
  const shown = sentRecord.value;
  const record = shown.record;
  const label = record ? (store.servers.value ?? []).find((p) => `cloud:${p.id}` === record.providerId)?.label : null;
  let body;
  if (shown.state === "loading") body = <p role="status">{t.sentLoading}</p>;
  else if (shown.state === "error") {
    body = (
      <div role="alert">
        <p>{fill(t.sentError, { message: shown.message })}</p>
        <button type="button" class="btn btn-secondary btn-small" onClick={() => openSent(sentId.peek())}>{t.sentTryAgain}</button>
      </div>
    );
  } else if (shown.state === "ready") body = <Record r={record} label={label} />;
  else body = <p>{t.sentNone}</p>;
  return (
    <div data-testid="sent-panel" data-state={shown.state}>
      <h3>{t.sentTitle}</h3>
      {body}
      <button type="button" class="btn btn-secondary btn-small" data-testid="sent-close" onClick={closeSent}>{t.close}</button>
    </div>
  );
}
