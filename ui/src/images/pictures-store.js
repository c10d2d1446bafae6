// Pictures in a chat: the dialog that makes a picture, a variation or a
// filled area on this computer, saving a made picture, and where a picture
// card reads its image from. One dialog at a time; a late answer never
// reopens a dialog the person closed.
import { signal } from "@preact/signals";
import { fill } from "../strings/language.js";
import { notAFileText } from "../ipc/errors.js";

const COMMANDS = { make: "images_make", variation: "images_variation", fill: "images_fill" };
const UUID_NAME = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}(\.[A-Za-z0-9]+)?$/i;

export const isPicture = (a) => a?.kind === "picture" || a?.kind === "image";

// The card's caption: the attachment's name, or what the picture is when
// the name says nothing (empty, or a UUID with an optional extension).
export function caption(attachment, t) {
  const name = String(attachment?.name ?? "").trim();
  if (name && !UUID_NAME.test(name)) return name;
  return attachment?.kind === "picture" ? t.madeCaption : t.attachedCaption;
}

// The sentences of the picture failures this page knows, in its own
// language (something other than a file at the picture's name by what was
// found, as every door says it); another kind shows the app's sentence, else
// the general one.
const KNOWN = {
  engine: "failed", no_source: "failed", no_model: "noModel", empty_region: "emptyRegion", mark: "markFailed",
  read: "readFailed", io: "saveFailed", not_in_this_build: "notInBuild",
};

export function failureSentence(error, t) {
  if (!error || typeof error !== "object") return t.failed;
  const notAFile = notAFileText(error, "picture");
  if (notAFile) return notAFile;
  if (Object.prototype.hasOwnProperty.call(KNOWN, error.kind)) return t[KNOWN[error.kind]];
  return typeof error.sentence === "string" && error.sentence.trim() ? error.sentence : t.failed;
}

// A dragged rectangle in the picture's own pixels, rounded, never negative
// or past the picture; an empty one is 0, 0, 0, 0.
export function naturalRegion(start, end, scale, natural) {
  const clamp = (v, max) => Math.max(0, Math.min(max, Math.round(v * scale)));
  const x0 = clamp(Math.min(start.x, end.x), natural.width);
  const y0 = clamp(Math.min(start.y, end.y), natural.height);
  const x1 = clamp(Math.max(start.x, end.x), natural.width);
  const y1 = clamp(Math.max(start.y, end.y), natural.height);
  if (x1 === x0 || y1 === y0) return { x: 0, y: 0, width: 0, height: 0 };
  return { x: x0, y: y0, width: x1 - x0, height: y1 - y0 };
}

const baseName = (path) => String(path).split(/[\\/]/).filter(Boolean).pop() ?? String(path);

// client: call(command, args), saveDialog(options) → path or null.
// deps: flagOn() (the "image_generation" launch flag), reload(threadId)
// (reads the thread's messages again), texts() (the pictures table).
export function createPictures(client, deps) {
  const dialog = signal(null);
  const notes = signal({});
  // Whether a picture can be made here: the picture program and an
  // installed picture model, both. Null until asked; a card asks once, the
  // composer's menus again each time they open, since a model can be added
  // while the app runs.
  const program = signal(null);
  let asked = false;
  let asking = null;
  let generation = 0;

  function checkProgram({ again = false } = {}) {
    if ((asked && !again) || asking || !deps.flagOn()) return;
    asked = true;
    // A failed read offers nothing.
    asking = client.call("images_program", {}).then(
      (answer) => { program.value = answer?.present === true && answer?.model === true; },
      () => { program.value = false; },
    ).finally(() => { asking = null; });
  }

  const patch = (gen, change) => {
    if (gen !== generation || !dialog.peek()) return;
    dialog.value = { ...dialog.peek(), ...change };
  };

  function open(mode, threadId, source = null) {
    if (!deps.flagOn() || !threadId || !COMMANDS[mode]) return false;
    if (mode !== "make" && !source?.id) return false;
    generation += 1;
    dialog.value = { mode, threadId, source, prompt: "", region: { x: 0, y: 0, width: 0, height: 0 }, busy: false, error: null };
    return true;
  }

  function close() {
    generation += 1;
    dialog.value = null;
  }

  const setPrompt = (prompt) => patch(generation, { prompt: String(prompt ?? "") });
  const setRegion = (region) => patch(generation, { region });

  async function submit() {
    const d = dialog.peek();
    if (!d || d.busy) return false;
    const gen = generation;
    const t = deps.texts();
    patch(gen, { busy: true, error: null });
    const args = { threadId: d.threadId, prompt: d.prompt };
    if (d.mode !== "make") args.sourceId = d.source.id;
    if (d.mode === "fill") args.region = d.region;
    try {
      await client.call(COMMANDS[d.mode], args);
    } catch (error) {
      patch(gen, { busy: false, error: failureSentence(error, t) });
      return false;
    }
    await deps.reload(d.threadId);
    if (gen === generation) close();
    return true;
  }

  async function save(attachment) {
    const t = deps.texts();
    const id = attachment?.id;
    if (!id) return false;
    const note = (text) => { notes.value = { ...notes.peek(), [id]: text }; };
    let destination;
    try {
      const stem = String(attachment.name ?? "").replace(/\.[^.]*$/, "") || "picture";
      destination = await client.saveDialog({ title: t.save, defaultPath: `${stem}.png`, filters: [{ name: t.pngFilter, extensions: ["png"] }] });
    } catch (error) {
      note(failureSentence(error, t));
      return false;
    }
    if (!destination) return false;
    try {
      await client.call("images_save", { attachmentId: id, destination });
    } catch (error) {
      note(failureSentence(error, t));
      return false;
    }
    note(fill(t.saved, { name: baseName(destination) }));
    return true;
  }

  // The image's address: its inline data first, else its stored file
  // through the file-serving scheme; null when neither can be had.
  async function source(attachmentId) {
    try {
      const data = await client.call("images_attachment_data", { attachmentId });
      if (data && typeof data.dataBase64 === "string" && data.dataBase64)
        return `data:${data.mime || "image/png"};base64,${data.dataBase64}`;
    } catch {
      // the stored file may still be readable
    }
    try {
      const path = await client.call("images_attachment_path", { attachmentId });
      if (typeof path === "string" && path.startsWith("/")) return "tolvar-file://" + encodeURI(path).replace(/[?#]/g, encodeURIComponent);
    } catch {
      // the card shows its placeholder
    }
    return null;
  }

  return {
    dialog, notes, program, checkProgram, open, close, setPrompt, setRegion, submit, save, source,
    clearNotes: () => { notes.value = {}; },
  };
}
