// The one click handler of a Markdown view: links never navigate, diagram
// blocks switch between drawing and source, Open hands the code block's
// place to the artifacts panel, Copy copies the block's code.
import { artifactsText as t } from "../strings/tables/artifacts.js";

const copiedMs = 1500;

export function handleProseClick(event, view, { messageId = null, openArtifact = null, copy }) {
  const target = event.target;
  if (!target || typeof target.closest !== "function") return;
  if (target.closest("a")) {
    event.preventDefault();
    return;
  }
  const toggle = target.closest("[data-mermaid-toggle]");
  if (toggle) {
    const value = toggle.getAttribute("data-mermaid-toggle");
    const block = toggle.closest(".cb-mermaid");
    if (block && (value === "diagram" || value === "code")) {
      block.setAttribute("data-mermaid-view", value);
      for (const b of block.querySelectorAll("[data-mermaid-toggle]")) {
        b.setAttribute("aria-pressed", b.getAttribute("data-mermaid-toggle") === value ? "true" : "false");
      }
    }
    return;
  }
  const open = target.closest("[data-open]");
  if (open) {
    if (!messageId) return;
    const block = open.closest(".cb");
    if (!block || !view.contains(block)) return;
    const index = [...view.querySelectorAll(".cb")].indexOf(block);
    if (openArtifact) openArtifact(messageId, index);
    return;
  }
  const button = target.closest("[data-copy]");
  if (!button) return;
  const code = button.closest(".cb")?.querySelector("code");
  if (!code) return;
  copy(code.textContent).then(
    () => {
      button.textContent = t.copied;
      setTimeout(() => {
        if (button.textContent === t.copied) button.textContent = t.codeCopy;
      }, copiedMs);
    },
    () => {},
  );
}
