// Which of the chat's side panel tabs shows, the answer "Why" explains and
// the reply whose record of what was sent is shown.
import { signal, batch } from "@preact/signals";
import { details } from "../state/layout.js";
import { call } from "../ipc/client.js";
import { errorText } from "../ipc/errors.js";

export const SIDE_TABS = ["memories", "why", "sent", "artifacts"];
export const sideTab = signal("memories");
export const whyId = signal(null);
// The reply of "What was sent" and its record: {state: "none" | "loading" |
// "error" | "ready", message?, record?}.
export const sentId = signal(null);
export const sentRecord = signal({ state: "none" });
let sentAsked = 0;

const openPanel = () => { details.value = { open: true, pinned: "chat" }; };

export function openMemories() {
  sideTab.value = "memories";
  openPanel();
}

export function openWhy(messageId) {
  batch(() => {
    whyId.value = messageId;
    sideTab.value = "why";
  });
  openPanel();
}

export function closeWhy() {
  batch(() => {
    whyId.value = null;
    if (sideTab.peek() === "why") sideTab.value = "memories";
  });
}

// Only the newest request's answer is shown: an older one that lands late is dropped.
export function openSent(messageId) {
  const asked = ++sentAsked;
  batch(() => {
    sentId.value = messageId;
    sentRecord.value = { state: "loading" };
    sideTab.value = "sent";
  });
  openPanel();
  return call("cloud_send_inspect", { messageId }).then(
    (record) => { if (asked === sentAsked) sentRecord.value = record ? { state: "ready", record } : { state: "none" }; },
    (error) => { if (asked === sentAsked) sentRecord.value = { state: "error", message: errorText(error) }; },
  );
}

export function closeSent() {
  sentAsked += 1;
  batch(() => {
    sentId.value = null;
    sentRecord.value = { state: "none" };
    if (sideTab.peek() === "sent") sideTab.value = "memories";
  });
}

// A memory link: the Memory screen acts on it.
export function memoryLink(action, memoryId = "") {
  window.location.hash = "#/memory";
  // The memory store listens on the document, where a window event never arrives.
  document.dispatchEvent(new CustomEvent("tolvar:memory-link", { detail: { action, memoryId: memoryId ?? "" } }));
}

// The artifact shown in the artifacts tab: {id, view ("preview" or "source")}.
export const artifactChoice = signal(null);

export function chooseArtifact(artifact) {
  artifactChoice.value = artifact ? { id: artifact.id, view: artifact.kind === "code" ? "source" : "preview" } : null;
}

// The Open button of a code block: its artifact in the artifacts tab.
export function openArtifact(messageId, index) {
  batch(() => {
    artifactChoice.value = { id: `${messageId}#${index}`, view: null };
    sideTab.value = "artifacts";
  });
  openPanel();
  return true;
}
