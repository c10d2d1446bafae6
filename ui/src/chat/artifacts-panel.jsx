// The artifacts tab: the chosen code block of an answer beside the chat,
// its source highlighted, a web page, drawing or diagram previewed, its
// versions, and its file saved as it is or in another format.
import { useEffect, useRef, useState } from "preact/hooks";
import { artifactsText as t } from "../strings/tables/artifacts.js";
import { fill } from "../strings/language.js";
import { call } from "../ipc/client.js";
import { copyText } from "../components/clipboard.js";
import { highlight } from "../render/highlight.js";
import { loadRich } from "../render/rich.js";
import { renderDiagram } from "../render/diagram/index.js";
import { makeSanitizer } from "../render/sanitize.js";
import { createArtifactCollector, displayName, pageDocument, pageReadiness } from "./artifacts.js";
import { artifactChoice } from "./side-panel-state.js";
import createDOMPurify from "dompurify";
import { cleanSvg, svgSanitizer } from "./svg-clean.js";
import { ZOOM_LEVELS, zoomIn, zoomOut } from "./artifact-zoom.js";
import { rawExtension, rawFileName, rawType } from "./artifact-download.js";
import { deliverFile, formats } from "../render/files/save.js";
import { buildArtifactFile } from "../render/files/artifact-file.js";
import { chartSpec } from "./chart-spec.js";
import { ChartView } from "./chart-view.jsx";

let htmlSanitize = null;
const cleanDiagram = (svg) => (htmlSanitize ??= makeSanitizer(window, "html"))(svg);
let drawingSanitize = null;
const cleanDrawing = (text) => cleanSvg(text, (drawingSanitize ??= svgSanitizer(createDOMPurify(window))));
const inApp = () => !!window.webkit?.messageHandlers?.tolvar;
const SAVE_FORMATS = ["md", "txt", "html", "pdf"];

// Writes a file the panel made: the save dialog in the app, a download in a
// plain browser. Answers the saved file's name, or null when cancelled.
async function saveBytes(file, type, ext, filter) {
  const r = await deliverFile(file, { type, filter, ext }, { invoke: call, inApp: inApp() });
  return r.saved ? r.fileName : null;
}

const rawFile = (name, text, ext) => ({ name: rawFileName(name, ext), bytes: new TextEncoder().encode(text), lossy: false });

function Zoom({ zoom, setZoom }) {
  return (
    <div role="group" aria-label={t.zoomControls} class="artifact-zoom" data-testid="artifact-zoom">
      <button type="button" class="btn btn-quiet btn-small" data-testid="artifact-zoom-out" aria-label={t.zoomOut} title={t.zoomOut}
        disabled={zoom <= ZOOM_LEVELS[0]} onClick={() => setZoom(zoomOut(zoom))}>−</button>
      <button type="button" class="btn btn-quiet btn-small" data-testid="artifact-zoom-reset" aria-label={t.zoomReset} title={t.zoomReset}
        onClick={() => setZoom(100)}>{zoom}%</button>
      <button type="button" class="btn btn-quiet btn-small" data-testid="artifact-zoom-in" aria-label={t.zoomIn} title={t.zoomIn}
        disabled={zoom >= ZOOM_LEVELS[ZOOM_LEVELS.length - 1]} onClick={() => setZoom(zoomIn(zoom))}>+</button>
    </div>
  );
}

function SaveMenu({ artifact, name, say }) {
  const [open, setOpen] = useState(false);
  const button = useRef(null);
  const menu = useRef(null);
  useEffect(() => {
    if (!open) return undefined;
    menu.current?.querySelector("button")?.focus();
    const outside = (e) => { if (!menu.current?.contains(e.target) && !button.current?.contains(e.target)) setOpen(false); };
    document.addEventListener("pointerdown", outside, true);
    return () => document.removeEventListener("pointerdown", outside, true);
  }, [open]);
  const close = () => {
    setOpen(false);
    button.current?.focus();
  };
  const keys = (e) => {
    const items = [...(menu.current?.querySelectorAll("button") ?? [])];
    const at = items.indexOf(document.activeElement);
    const next = { ArrowDown: (at + 1) % items.length, ArrowUp: (at - 1 + items.length) % items.length, Home: 0, End: items.length - 1 }[e.key];
    if (e.key === "Escape") { e.preventDefault(); e.stopPropagation(); close(); return; }
    if (next === undefined) return;
    e.preventDefault();
    items[next]?.focus();
  };
  const save = async (format) => {
    close();
    try {
      // A saved document has its code and formulas drawn, not plain.
      if (format === "html") await loadRich();
      const file = buildArtifactFile(artifact, format, name);
      const saved = await saveBytes(file, formats[format].type, format, formats[format].filter);
      if (saved) say(fill(t.savedAs, { file: saved }));
    } catch {
      say(t.saveFailedFile);
    }
  };
  return (
    <span class="artifact-save-wrap">
      <button type="button" ref={button} class="btn btn-quiet btn-small" data-testid="artifact-save-as" aria-label={t.saveAs}
        aria-haspopup="menu" aria-expanded={open ? "true" : "false"} onClick={() => (open ? close() : setOpen(true))}>{t.saveAsButton}</button>
      {open ? (
        <div ref={menu} role="menu" aria-label={t.saveMenu} class="artifact-save-menu" data-testid="artifact-save-menu" onKeyDown={keys}>
          {SAVE_FORMATS.map((f) => (
            <button type="button" role="menuitem" class="menu-item" data-testid={`artifact-save-${f}`} onClick={() => save(f)}>{t.formats[f]}</button>
          ))}
        </div>
      ) : null}
    </span>
  );
}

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

// The window's one open thread keeps what earlier branches showed.
const gather = createArtifactCollector();

export function ArtifactsTab({ store }) {
  const [note, setNote] = useState("");
  const [refresh, setRefresh] = useState(0);
  const [zoomOf, setZoomOf] = useState({ id: null, zoom: 100 });
  const timer = useRef(0);
  useEffect(() => () => clearTimeout(timer.current), []);
  const { list, shown } = gather(store.openThreadId.value, store.visibleMessages.value);
  const choice = artifactChoice.value;
  const artifact = choice ? list.find((a) => a.id === choice.id) : null;
  // The zoom belongs to the artifact it was set on, so another selection
  // starts at 100 % from its first frame, before any press can reach it.
  const selected = artifact?.id ?? null;
  const zoom = zoomOf.id === selected ? zoomOf.zoom : 100;
  const setZoom = (z) => setZoomOf({ id: selected, zoom: z });
  if (!artifact) return <p class="muted" data-testid="artifacts-empty">{t.empty}</p>;
  const previewable = artifact.kind !== "code";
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
  // The raw text as a file of its own kind.
  const download = async (text, ext = rawExtension(artifact)) => {
    try {
      const saved = await saveBytes(rawFile(name, text, ext), rawType(artifact, ext), ext, ext.toUpperCase());
      if (saved) say(fill(t.savedAs, { file: saved }));
    } catch {
      say(t.saveFailed);
    }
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
      const svg = drawn ? cleanDiagram(drawn.svg) : "";
      preview = drawn ? (
        <>
          <div class="artifact-svg-controls">
            <Zoom zoom={zoom} setZoom={setZoom} />
            <button type="button" class="btn btn-quiet btn-small" data-testid="artifact-mermaid-download" onClick={() => download(svg, "svg")}>{t.downloadSvg}</button>
          </div>
          <div class="artifact-stage"><div class="artifact-mermaid" data-testid="artifact-mermaid" style={{ width: `${zoom}%` }} dangerouslySetInnerHTML={{ __html: svg }} /></div>
        </>
      ) : <Fallback reason={artifact.source.trim() ? "invalid" : "empty"} onSource={() => setView("source")} />;
    } else if (artifact.kind === "svg") {
      const cleaned = cleanDrawing(artifact.source);
      preview = cleaned.ok ? (
        <>
          <div class="artifact-svg-controls" data-testid="artifact-svg-controls">
            <Zoom zoom={zoom} setZoom={setZoom} />
            <button type="button" class="btn btn-quiet btn-small" data-testid="artifact-svg-copy"
              onClick={() => copyText(cleaned.svg).then(() => say(t.copied), () => say(t.copyFailed))}>{t.copySvg}</button>
            <button type="button" class="btn btn-quiet btn-small" data-testid="artifact-svg-download" onClick={() => download(cleaned.svg, "svg")}>{t.downloadSvg}</button>
          </div>
          <div class="artifact-stage"><div class="artifact-svg-preview" data-testid="artifact-svg-preview" style={{ width: `${zoom}%` }}
            dangerouslySetInnerHTML={{ __html: cleaned.svg }} /></div>
        </>
      ) : <Fallback reason={cleaned.reason} onSource={() => setView("source")} />;
    } else if (artifact.kind === "chart") {
      const read = chartSpec(artifact.source, artifact.lang);
      preview = read.ok ? <ChartView key={artifact.id} spec={read.spec} hideTitle={read.spec.title === name} />
        : <Fallback reason={read.reason} onSource={() => setView("source")} />;
    } else {
      preview = <Fallback reason="invalid" onSource={() => setView("source")} />;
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
        <button type="button" class="btn btn-quiet btn-small" data-testid="artifact-download" aria-label={t.saveToFile} title={t.saveToFile}
          onClick={() => download(artifact.source)}>{t.saveToFile}</button>
        <SaveMenu key={artifact.id} artifact={artifact} name={name} say={say} />
      </div>
      {versions.length > 1 ? (
        <label class="small">
          {t.version}{" "}
          <select data-testid="artifact-version" value={artifact.id}
            onChange={(e) => {
              const next = versions.find((a) => a.id === e.currentTarget.value);
              if (next) artifactChoice.value = { id: next.id, view };
            }}>
            {versions.map((a, i) => (
              <option value={a.id}>{fill(shown.has(a.messageId) ? t.versionOf : t.versionOtherBranch, { index: i + 1, total: versions.length })}</option>
            ))}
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
