// node --test: the picture dialog's road through the picture commands
// (make, variation, fill, a refusal, a close while it works), saving a made
// picture, where a card reads its image from, captions and drawn regions.
import test from "node:test";
import assert from "node:assert/strict";
import { createPictures, caption, naturalRegion, failureSentence } from "./pictures-store.js";
import en from "../strings/en/pictures.js";

// A client that records its calls and answers from a table of handlers.
function fakeClient(answers = {}) {
  const calls = [];
  const client = {
    calls,
    async call(command, args) {
      calls.push([command, args]);
      const answer = answers[command];
      return typeof answer === "function" ? answer(args) : answer;
    },
    async saveDialog(options) {
      calls.push(["save-dialog", options]);
      return typeof answers.saveDialog === "function" ? answers.saveDialog(options) : answers.saveDialog;
    },
  };
  return client;
}

function make(answers, { flag = true } = {}) {
  const client = fakeClient(answers);
  const reloads = [];
  const pictures = createPictures(client, { flagOn: () => flag, reload: async (id) => { reloads.push(id); }, texts: () => en });
  return { client, reloads, pictures };
}

test("each kind of picture calls its command with its arguments, reloads the chat and closes", async () => {
  const source = { id: "att-1", kind: "picture", name: "pic-1.png" };
  const region = { x: 4, y: 6, width: 10, height: 12 };
  for (const [mode, src, command, expected] of [
    ["make", null, "images_make", { threadId: "t1", prompt: "a fox" }],
    ["variation", source, "images_variation", { threadId: "t1", prompt: "a fox", sourceId: "att-1" }],
    ["fill", source, "images_fill", { threadId: "t1", prompt: "a fox", sourceId: "att-1", region }],
  ]) {
    const { client, reloads, pictures } = make({ [command]: { messageId: "m9" } });
    assert.equal(pictures.open(mode, "t1", src), true, mode);
    pictures.setPrompt("a fox");
    if (mode === "fill") pictures.setRegion(region);
    assert.equal(await pictures.submit(), true, mode);
    assert.deepEqual(client.calls, [[command, expected]], mode);
    assert.deepEqual(reloads, ["t1"], mode);
    assert.equal(pictures.dialog.peek(), null, mode);
  }
});

test("the dialog does not open without the flag, a thread or a source", () => {
  assert.equal(make({}, { flag: false }).pictures.open("make", "t1"), false);
  const { pictures } = make({});
  assert.equal(pictures.open("make", null), false);
  assert.equal(pictures.open("variation", "t1", null), false);
  assert.equal(pictures.open("paint", "t1"), false);
  assert.equal(pictures.dialog.peek(), null);
});

test("a refusal shows its sentence, or the general one, and keeps the dialog", async () => {
  for (const [refusal, shown] of [
    [{ kind: "no_model", sentence: "No image model is installed yet. Open Models to add one." }, "No image model is installed yet. Open Models to add one."],
    [{ kind: "engine", sentence: "any" }, en.failed],
    [{ kind: "empty_region", sentence: "any" }, "Mark an area to fill."],
    [{ kind: "disk_full", sentence: "The disk is full." }, "The disk is full."],
    [{ kind: "disk_full" }, en.failed],
    ["the picture program ended", en.failed],
  ]) {
    const { reloads, pictures } = make({ images_make: () => { throw refusal; } });
    pictures.open("make", "t1");
    pictures.setPrompt("a fox");
    assert.equal(await pictures.submit(), false);
    assert.deepEqual(pictures.dialog.peek(), { mode: "make", threadId: "t1", source: null, prompt: "a fox", region: { x: 0, y: 0, width: 0, height: 0 }, busy: false, error: shown });
    assert.deepEqual(reloads, []);
  }
});

test("while a picture is made the dialog is busy, a second submit sends nothing, and a close wins over the late answer", async () => {
  let finish;
  const { client, reloads, pictures } = make({ images_make: () => new Promise((resolve, reject) => { finish = { resolve, reject }; }) });
  pictures.open("make", "t1");
  const first = pictures.submit();
  assert.equal(pictures.dialog.peek().busy, true);
  assert.equal(await pictures.submit(), false);
  assert.equal(client.calls.length, 1);
  pictures.close();
  pictures.open("make", "t2");
  finish.reject({ kind: "engine", sentence: "late" });
  assert.equal(await first, false);
  assert.deepEqual(pictures.dialog.peek().threadId, "t2");
  assert.equal(pictures.dialog.peek().error, null, "the late refusal does not land in the new dialog");
  assert.deepEqual(reloads, []);
});

test("saving asks for a PNG destination, then names the file it wrote or says why not", async () => {
  const picture = { id: "att-1", kind: "picture", name: "pic-17-1.png" };
  const ok = make({ saveDialog: "/home/me/Pictures/fox.png", images_save: 1234 });
  assert.equal(await ok.pictures.save(picture), true);
  assert.deepEqual(ok.client.calls, [
    ["save-dialog", { title: en.save, defaultPath: "pic-17-1.png", filters: [{ name: "PNG picture", extensions: ["png"] }] }],
    ["images_save", { attachmentId: "att-1", destination: "/home/me/Pictures/fox.png" }],
  ]);
  assert.deepEqual(ok.pictures.notes.peek(), { "att-1": "Saved to fox.png." });

  const cancelled = make({ saveDialog: null });
  assert.equal(await cancelled.pictures.save(picture), false);
  assert.equal(cancelled.client.calls.some(([c]) => c === "images_save"), false);
  assert.deepEqual(cancelled.pictures.notes.peek(), {});

  for (const [refusal, note] of [[{ kind: "mark", sentence: "x" }, "Tolvar couldn't mark that picture."], [{ kind: "io" }, "That picture could not be saved."], [{}, en.failed]]) {
    const refused = make({ saveDialog: "/tmp/x.png", images_save: () => { throw refusal; } });
    assert.equal(await refused.pictures.save(picture), false);
    assert.deepEqual(refused.pictures.notes.peek(), { "att-1": note });
  }
});

test("a card reads the picture's inline data first, then its stored file, else nothing", async () => {
  const inline = make({ images_attachment_data: { mime: "image/png", dataBase64: "iVBORw0K" } });
  assert.equal(await inline.pictures.source("a"), "data:image/png;base64,iVBORw0K");
  assert.deepEqual(inline.client.calls.map(([c]) => c), ["images_attachment_data"]);
  assert.equal(await make({ images_attachment_data: { dataBase64: "QUJD" } }).pictures.source("a"), "data:image/png;base64,QUJD", "PNG when the type is absent");
  const byPath = make({ images_attachment_data: null, images_attachment_path: "/data/tolvar/attachments/my pic#1.png" });
  assert.equal(await byPath.pictures.source("a"), "tolvar-file:///data/tolvar/attachments/my%20pic%231.png");
  const none = make({ images_attachment_data: () => { throw { kind: "read" }; }, images_attachment_path: () => { throw { kind: "read" }; } });
  assert.equal(await none.pictures.source("a"), null);
  assert.equal(await make({ images_attachment_data: null, images_attachment_path: "relative.png" }).pictures.source("a"), null);
});

test("captions, failure sentences and regions in the picture's own pixels", () => {
  for (const [attachment, want] of [
    [{ kind: "picture", name: "pic-1-2.png" }, "pic-1-2.png"],
    [{ kind: "picture", name: "" }, en.madeCaption],
    [{ kind: "image", name: "0f8fad5b-d9cb-469f-a165-70867728950e.jpg" }, en.attachedCaption],
    [{ kind: "image", name: "0F8FAD5B-D9CB-469F-A165-70867728950E" }, en.attachedCaption],
    [{ kind: "image", name: "holiday.jpg" }, "holiday.jpg"],
  ]) assert.equal(caption(attachment, en), want, JSON.stringify(attachment));
  assert.equal(failureSentence({ kind: "other", sentence: "  " }, en), en.failed);
  for (const [found, what] of [["fifo", "a FIFO (a named pipe)"], ["folder", "a folder"], ["device", "a device"], ["socket", "a socket"], ["mystery", "something else"]])
    assert.equal(failureSentence({ kind: "not_a_file", found }, en),
      `At that name there is ${what}, not a file. Choose another picture.`, found);
  const natural = { width: 1024, height: 768 };
  assert.deepEqual(naturalRegion({ x: 10.2, y: 20 }, { x: 60.4, y: 5 }, 2, natural), { x: 20, y: 10, width: 101, height: 30 });
  assert.deepEqual(naturalRegion({ x: 500, y: 300 }, { x: 900, y: 900 }, 2, natural), { x: 1000, y: 600, width: 24, height: 168 }, "clipped to the picture");
  assert.deepEqual(naturalRegion({ x: 5, y: 5 }, { x: 5, y: 80 }, 2, natural), { x: 0, y: 0, width: 0, height: 0 });
});

test("a picture is offered only with the program and a picture model, asked once unless again", async () => {
  const cases = [
    // program answer, flag -> program
    [{ present: true, model: true }, true, true],
    [{ present: true, model: false }, true, false],
    [{ present: true }, true, false],
    [{ present: false, model: true }, true, false],
    [() => { throw new Error("no"); }, true, false],
    [{ present: true, model: true }, false, null],
  ];
  for (const [answer, flag, want] of cases) {
    const { client, pictures } = make({ images_program: answer }, { flag });
    assert.equal(pictures.program.value, null);
    pictures.checkProgram();
    pictures.checkProgram();
    await new Promise((r) => setTimeout(r, 0));
    assert.equal(pictures.program.value, want, JSON.stringify(answer));
    assert.equal(client.calls.filter(([c]) => c === "images_program").length, flag ? 1 : 0);
  }
  // A model added while the app runs is seen when a menu asks again.
  let model = false;
  const { client, pictures } = make({ images_program: () => ({ present: true, model }) });
  pictures.checkProgram();
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(pictures.program.value, false);
  model = true;
  pictures.checkProgram({ again: true });
  pictures.checkProgram({ again: true });
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(pictures.program.value, true);
  assert.equal(client.calls.filter(([c]) => c === "images_program").length, 2, "one question at a time");
});
