// Discover's pictures section: the picture models this computer can fetch
// and run, with their downloads. A build that offers none says why.
import { signal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { modelsScreenText as t } from "../strings/tables/models-screen.js";
import { call } from "../ipc/client.js";
import { fill } from "../strings/language.js";
import { Button } from "../components/controls.jsx";
import { formatSize, downloadPercent } from "./names.js";
import { LicenceTag, MakerBadge, Skeleton } from "./models-parts.jsx";
import { downloadStore, isActive } from "./download-store.js";
import { recordStopText } from "./download-words.js";

const rows = signal({ state: "idle", value: null });
const refusals = signal({});
const starting = signal({});
let loads = 0;

export async function loadPictureModels() {
  const mine = ++loads;
  rows.value = { state: "loading", value: rows.peek().value };
  try {
    const value = await call("images_catalogue", {});
    if (mine === loads) rows.value = { state: "ready", value: Array.isArray(value) ? value : [] };
  } catch (error) {
    if (mine === loads) rows.value = { state: "error", value: null, error };
  }
}

function PictureRow({ row }) {
  const downloads = downloadStore();
  const record = downloads.forModel(row.id);
  const running = record && isActive(record);
  const doneNotInstalled = record?.state === "done" && !row.installed;
  const refusal = refusals.value[row.id];
  const model = { ...row, provider: row.maker };
  const start = async () => {
    refusals.value = { ...refusals.peek(), [row.id]: null };
    starting.value = { ...starting.peek(), [row.id]: true };
    const done = await downloads.start(row.id);
    starting.value = { ...starting.peek(), [row.id]: false };
    if (done === false) {
      const error = downloads.errors.peek()[row.id];
      refusals.value = { ...refusals.peek(), [row.id]: typeof error?.sentence === "string" && error.sentence ? error.sentence : t.pictureStartFailed };
    }
  };
  const label = row.installed ? t.inLibrary : running ? t.state[record.state] ?? record.state : t.download;
  return (
    <li class="catalogue-row" data-testid="picture-row" data-model={row.id}>
      <div class="row-title">
        <MakerBadge model={model} />
        <span class="row-name">{row.name}</span>
        <Button small kind={row.installed ? "secondary" : "primary"} data-testid="picture-download"
          disabled={row.installed || running || doneNotInstalled || !!starting.value[row.id]} onClick={start}>{label}</Button>
      </div>
      <p class="row-hint muted">
        {row.maker} · {formatSize(row.sizeBytes)} · <LicenceTag model={model} />
      </p>
      <div class="row-foot">
        <span class="chip">{t.makesPictures}</span>
        {row.installed ? <span class="tag">{t.inLibrary}</span> : null}
      </div>
      {running ? (
        <div class="download-strip">
          <span class="muted">{[t.state[record.state] ?? record.state, Number(record.total) > 0 ? fill(t.receivedOf, { received: formatSize(record.received ?? 0), total: formatSize(record.total) }) : null].filter(Boolean).join(" · ")}</span>
          <progress max="100" value={downloadPercent(record)} aria-label={row.name} />
        </div>
      ) : null}
      {record?.state === "failed" ? <p role="alert" class="row-error">{recordStopText(record)}</p> : null}
      {refusal ? <p role="alert" class="row-error">{refusal}</p> : null}
    </li>
  );
}

export function PictureSection() {
  useEffect(() => {
    if (rows.peek().state === "idle") loadPictureModels();
    // Whatever download finishes may be a picture model's last file.
    return downloadStore().whenDone(() => loadPictureModels());
  }, []);
  const list = rows.value;
  const body = (() => {
    if (list.state === "idle" || (list.state === "loading" && !list.value)) return <Skeleton />;
    if (list.state === "error") {
      return <div role="alert"><p>{t.catalogueError}</p><Button small onClick={() => loadPictureModels()}>{t.tryAgain}</Button></div>;
    }
    // The list holds every pinned row whether or not the picture program is
    // here, so an empty one means this build pins none to fetch.
    if (!list.value.length) return <p class="muted" role="status" data-testid="pictures-none">{t.picturesNone}</p>;
    return <ul class="model-list" aria-label={t.picturesTitle}>{list.value.map((row) => <PictureRow key={row.id} row={row} />)}</ul>;
  })();
  return (
    <section class="picture-section" data-testid="picture-section" aria-labelledby="pictures-title">
      <h3 id="pictures-title">{t.picturesTitle}</h3>
      <p>{t.picturesLead}</p>
      {body}
    </section>
  );
}
