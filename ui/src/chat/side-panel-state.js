// Which of the chat's side panel tabs shows, and the answer "Why" explains.
import { signal, batch } from "@preact/signals";
import { details } from "../state/layout.js";

export const SIDE_TABS = ["memories", "why", "artifacts"];
export const sideTab = signal("memories");
export const whyId = signal(null);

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
