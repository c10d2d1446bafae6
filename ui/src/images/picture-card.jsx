// Picture cards under a message, and the dialog that makes a picture, a
// variation or a filled area.
import { useEffect, useRef, useState } from "preact/hooks";
import { picturesText as t } from "../strings/tables/pictures.js";
import { fill } from "../strings/language.js";
import { launchFlags } from "../ipc/client.js";
import { Modal } from "../components/modal.jsx";
import { caption, isPicture, naturalRegion } from "./pictures-store.js";
import { picturesStore } from "./pictures-app.js";
import "./pictures.css";
import { useSubmitAfterKeys } from "../chat/key-settle.js";

// The image of an attachment, or the placeholder when it cannot be had.
function PictureImage({ attachment, alt, imgRef, onLoad }) {
  const [src, setSrc] = useState(undefined);
  const [broken, setBroken] = useState(false);
  useEffect(() => {
    let live = true;
    setSrc(undefined);
    setBroken(false);
    picturesStore().source(attachment.id).then((s) => { if (live) setSrc(s); });
    return () => { live = false; };
  }, [attachment.id]);
  if (src === undefined) return <div class="picture-placeholder" aria-busy="true" />;
  if (!src || broken) return <div class="picture-placeholder" data-testid="picture-placeholder">{t.unavailable}</div>;
  return <img ref={imgRef} src={src} alt={alt} draggable={false} data-testid="picture-image" onLoad={onLoad} onError={() => setBroken(true)} />;
}

export function PictureCards({ message, threadId }) {
  // A picture whose file is gone is listed with the message's files instead.
  const list = (message.attachments ?? []).filter((a) => isPicture(a) && !a.missing);
  const pictures = picturesStore();
  const flag = launchFlags.isOn("image_generation");
  useEffect(() => { if (flag && list.length && threadId) pictures.checkProgram(); }, [flag, list.length, threadId]);
  if (!list.length) return null;
  const notes = pictures.notes.value;
  // Only what this build can do: no variation or fill without the picture program.
  const canMake = flag && pictures.program.value === true;
  return (
    <div class="picture-cards">
      {list.map((a) => {
        const made = a.kind === "picture";
        const text = caption(a, t);
        return (
          <figure class="picture-card" data-testid="picture-card" data-kind={a.kind} key={a.id}>
            <PictureImage attachment={a} alt={text} />
            <figcaption class="picture-caption" dir="auto">{text}</figcaption>
            {a.fitKind === "words" || a.fitKind === "left_out" || a.fitKind === "over_count" ? (
              <p class="muted small picture-given" data-testid="picture-given" data-given={a.fitKind}>
                {a.fitKind === "words" ? t.sentWords : a.fitKind === "over_count" ? fill(a.keptPercent === 1 ? t.sentOverCountOne : t.sentOverCount, { n: a.keptPercent ?? 0 }) : t.sentLeftOut}
              </p>
            ) : null}
            {made ? <span class="picture-mark" data-testid="picture-marked">{t.marked}</span> : null}
            <div class="picture-actions">
              {made ? (
                <button type="button" class="btn btn-secondary btn-small" data-testid="picture-save"
                  onClick={() => pictures.save(a)}>{t.save}</button>
              ) : null}
              {canMake && threadId ? (
                <>
                  <button type="button" class="btn btn-quiet btn-small" data-testid="picture-variation"
                    onClick={() => pictures.open("variation", threadId, a)}>{t.makeVariation}</button>
                  <button type="button" class="btn btn-quiet btn-small" data-testid="picture-fill"
                    onClick={() => pictures.open("fill", threadId, a)}>{t.fillArea}</button>
                </>
              ) : null}
            </div>
            {notes[a.id] ? <p class="muted small" role="status" data-testid="picture-note">{notes[a.id]}</p> : null}
          </figure>
        );
      })}
    </div>
  );
}

// The source picture of a fill, with the rectangle the person drags over it.
function RegionPicker({ source, onRegion }) {
  const img = useRef(null);
  const [drag, setDrag] = useState(null);
  const [box, setBox] = useState(null);
  const point = (e) => {
    const r = img.current.getBoundingClientRect();
    return { x: Math.max(0, Math.min(r.width, e.clientX - r.left)), y: Math.max(0, Math.min(r.height, e.clientY - r.top)) };
  };
  const finish = (start, end) => {
    const el = img.current;
    const scale = el.clientWidth ? el.naturalWidth / el.clientWidth : 1;
    onRegion(naturalRegion(start, end, scale, { width: el.naturalWidth, height: el.naturalHeight }));
  };
  return (
    <div class="picture-source" data-testid="picture-source"
      onPointerDown={(e) => { if (!img.current) return; const p = point(e); setDrag(p); setBox({ start: p, end: p }); try { e.currentTarget.setPointerCapture(e.pointerId); } catch { /* the drag still ends over the picture */ } }}
      onPointerMove={(e) => { if (drag) setBox({ start: drag, end: point(e) }); }}
      onPointerUp={(e) => { if (!drag) return; const end = point(e); setBox({ start: drag, end }); finish(drag, end); setDrag(null); }}>
      <PictureImage attachment={source} alt={t.sourceLabel} imgRef={img} />
      {box ? (
        <span class="picture-region" data-testid="picture-region" style={{
          left: `${Math.min(box.start.x, box.end.x)}px`, top: `${Math.min(box.start.y, box.end.y)}px`,
          width: `${Math.abs(box.end.x - box.start.x)}px`, height: `${Math.abs(box.end.y - box.start.y)}px`,
        }} />
      ) : null}
    </div>
  );
}

export function PictureDialog() {
  const d = picturesStore().dialog.value;
  return d ? <PictureDialogCard d={d} /> : null;
}

// Focus goes back where it was when the dialog opened, or to the composer's
// plus button when that element went with the menu it was in.
function useFocusBack() {
  useEffect(() => {
    const before = document.activeElement;
    return () => {
      const target = before?.isConnected ? before : document.querySelector("[data-testid=composer-plus-btn]");
      target?.focus?.();
    };
  }, []);
}

function PictureDialogCard({ d }) {
  const pictures = picturesStore();
  useFocusBack();
  const fillMode = d.mode === "fill";
  const title = d.mode === "make" ? t.makePicture : d.mode === "variation" ? t.makeVariation : t.fillArea;
  const making = useSubmitAfterKeys(() => pictures.submit());
  return (
    <Modal labelledBy="picture-dialog-title" testId="picture-dialog" class="modal-card picture-dialog" onClose={() => pictures.close()}>
      <form onSubmit={making.submit} class="picture-dialog">
        <h2 id="picture-dialog-title">{title}</h2>
        {d.source ? (
          fillMode ? (
            <>
              <RegionPicker source={d.source} onRegion={(r) => pictures.setRegion(r)} />
              <p class="muted small">{t.regionHint}</p>
            </>
          ) : <div class="picture-source" data-testid="picture-source"><PictureImage attachment={d.source} alt={t.sourceLabel} /></div>
        ) : null}
        <label class="field">
          <span>{fillMode ? t.describeFill : t.describe}</span>
          <textarea rows={3} dir="auto" data-testid="picture-prompt" autofocus value={d.prompt} disabled={d.busy}
            placeholder={fillMode ? t.fillPlaceholder : t.describePlaceholder}
            onInput={(e) => pictures.setPrompt(e.currentTarget.value)} />
        </label>
        <p class="muted small">{t.hint}</p>
        <p class="sr-only" role="status" data-testid="picture-making">{d.busy ? t.making : ""}</p>
        {d.error ? <p class="field-error" role="alert" data-testid="picture-error">{d.error}</p> : null}
        <div class="card-actions">
          <button type="button" class="btn btn-quiet" data-testid="picture-cancel" onClick={() => pictures.close()}>{t.cancel}</button>
          <button type="submit" class="btn btn-primary" data-testid="picture-make" disabled={d.busy} {...making.press}>
            {d.busy ? t.making : fillMode ? t.fillIt : t.makeIt}
          </button>
        </div>
      </form>
    </Modal>
  );
}
