// Copying text: the app's own clipboard service first, then the web view's,
// then a selected hidden text area; the last failure is reported.
import { invoke } from "../ipc/client.js";

export async function copyText(text, { appCopy = (t) => invoke("plugin:clipboard-manager|write_text", { text: t }), doc = document } = {}) {
  let last = new Error("no clipboard available");
  if (typeof window !== "undefined" && window.webkit?.messageHandlers?.tolvar) {
    try {
      await appCopy(text);
      return;
    } catch (error) {
      last = error;
    }
  }
  if (typeof navigator !== "undefined" && navigator.clipboard?.writeText) {
    try {
      await navigator.clipboard.writeText(text);
      return;
    } catch (error) {
      last = error;
    }
  }
  try {
    const area = doc.createElement("textarea");
    area.value = text;
    area.readOnly = true;
    area.style.position = "fixed";
    area.style.left = "-9999px";
    doc.body.appendChild(area);
    area.select();
    const ok = doc.execCommand("copy");
    area.remove();
    if (ok) return;
  } catch (error) {
    last = error;
  }
  throw last;
}
