// The artifacts tab: the chosen code block of an answer beside the chat,
// its source highlighted, a web page or diagram previewed, its versions.
import { useEffect, useRef, useState } from "preact/hooks";
import { artifactsText as t } from "../strings/tables.js";
import { fill } from "../strings/language.js";
import { call } from "../ipc/client.js";
import { copyText } from "../components/clipboard.js";
import { highlight } from "../render/highlight.js";
import { renderDiagram } from "../render/diagram/index.js";
import { makeSanitizer } from "../render/sanitize.js";
import { collect, displayName, pageDocument, pageReadiness } from "./artifacts.js";
import { artifactChoice } from "./side-panel-state.js";

let svgSanitize = null;
const cleanSvg = (svg) => (svgSanitize ??= makeSanitizer(window, "html"))(svg);

function PagePreview({ artifact, name, refresh }) {
  const [address, setAddress] = useState(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    let live = true;
    setAddress(null);
    setFailed(false);
    call("plugin:preview|put", { html: pageDocument(artifact.source) }).then(
      (a) => { if (live) setAddress(typeof a === "string" ? a : null); },
      () => { if (live) setFailed(true); },
    );
    return () => { live = false; };
  }, [artifact.id, artifact.source, refresh]);
  if (failed) return <p class="muted">{t.failed}</p>;
  return address ? (
    <iframe class="artifact-frame" data-testid="artifact-frame" sandbox="allow-scripts" referrerpolicy="no-referrer"
      title={fill(t.frameTitle, { name })} src={address} />
  ) : null;
}

function Fallback({ reason, onSource }) {
  return (
    <div data-testid="artifact-preview-fallback" data-reason={reason}>
      <p class="muted">{reason === "invalid" ? t.failed : t.waiting}</p>
      <button type="button" class="btn btn-secondary btn-small" onClick={onSource}>{t.viewSource}</button>
    </div>
  );
}

export function ArtifactsTab({ store }) {
  const [note, setNote] = useState("");
  const [refresh, setRefresh] = useState(0);
  const timer = useRef(0);
  useEffect(() => () => clearTimeout(timer.current), []);
  const list = collect(store.visibleMessages.value);
  const choice = artifactChoice.value;
  const artifact = choice ? list.find((a) => a.id === choice.id) : null;
  if (!artifact) return <p class="muted" data-testid="artifacts-empty">{t.empty}</p>;
  // Drawings are not cleaned for showing yet: an SVG shows its source.
  const previewable = artifact.kind === "html" || artifact.kind === "mermaid";
  const view = previewable ? choice.view ?? "preview" : "source";
  const setView = (v) => { artifactChoice.value = { id: artifact.id, view: v }; };
  const name = displayName(artifact);
  const versions = list.filter((a) => a.key === artifact.key);
  const say = (text) => {
    setNote(text);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setNote(""), 2000);
  };
  const tabKeys = (e) => {
    const order = ["preview", "source"];
    const at = order.indexOf(view);
    const next = { ArrowRight: order[(at + 1) % 2], ArrowLeft: order[(at + 1) % 2], Home: "preview", End: "source" }[e.key];
    if (!next) return;
    e.preventDefault();
    setView(next);
    requestAnimationFrame(() => document.getElementById(`artifact-tab-${next}`)?.focus());
  };
  let preview = null;
  if (view === "preview") {
    if (artifact.kind === "html") {
      const ready = pageReadiness(artifact.source);
      preview = ready === "ready" ? (
        <>
          <button type="button" class="btn btn-quiet btn-small" data-testid="artifact-html-refresh"
            onClick={() => { setRefresh(refresh + 1); say(t.refreshed); }}>{t.refresh}</button>
          <PagePreview artifact={artifact} name={name} refresh={refresh} />
        </>
      ) : <Fallback reason={ready} onSource={() => setView("source")} />;
    } else if (artifact.kind === "mermaid") {
      const drawn = artifact.source.trim() ? renderDiagram(artifact.source) : null;
      preview = drawn
        ? <div class="artifact-mermaid" data-testid="artifact-mermaid" dangerouslySetInnerHTML={{ __html: cleanSvg(drawn.svg) }} />
        : <Fallback reason={artifact.source.trim() ? "invalid" : "empty"} onSource={() => setView("source")} />;
    }
  }
  return (
    <section class="artifacts-panel" data-testid="artifacts-panel" aria-label={fill(t.region, { name })}>
      <h3>{name}</h3>
      <div class="artifact-toolbar">
        {previewable ? (
          <div role="tablist" aria-label={t.viewTabs} onKeyDown={tabKeys}>
            {["preview", "source"].map((v) => (
              <button type="button" role="tab" id={`artifact-tab-${v}`} data-testid={`artifact-tab-${v}`} aria-controls="artifact-view"
                aria-selected={v === view ? "true" : "false"} tabIndex={v === view ? 0 : -1} class="btn btn-quiet btn-small"
                onClick={() => setView(v)}>{v === "preview" ? t.preview : t.source}</button>
            ))}
          </div>
        ) : <span class="muted small" data-testid="artifact-lang">{artifact.lang || "text"}</span>}
        <button type="button" class="btn btn-quiet btn-small" data-testid="artifact-copy" aria-label={t.copySource}
          onClick={() => copyText(artifact.source).then(() => say(t.copied), () => say(t.copyFailed))}>{note === t.copied ? "✓" : t.copySource}</button>
      </div>
      {versions.length > 1 ? (
        <label class="small">
          {t.version}{" "}
          <select data-testid="artifact-version" value={artifact.id}
            onChange={(e) => {
              const next = versions.find((a) => a.id === e.currentTarget.value);
              if (next) artifactChoice.value = { id: next.id, view };
            }}>
            {versions.map((a, i) => <option value={a.id}>{fill(t.versionOf, { index: i + 1, total: versions.length })}</option>)}
          </select>
        </label>
      ) : null}
      <p class="muted small" role="status" data-testid="artifact-note">{note}</p>
      <div id="artifact-view" role={previewable ? "tabpanel" : undefined} aria-labelledby={previewable ? `artifact-tab-${view}` : undefined}>
        {view === "source" ? (
          <pre class="artifact-source" tabIndex={0} aria-label={t.source} data-testid="artifact-source">
            <code dangerouslySetInnerHTML={{ __html: highlight(artifact.source, artifact.kind === "mermaid" ? "" : artifact.lang) }} />
          </pre>
        ) : (
          <div class="artifact-preview">
            <span class="badge" data-testid="artifact-offline-badge">{t.offline}</span>
            {preview}
          </div>
        )}
      </div>
    </section>
  );
}
