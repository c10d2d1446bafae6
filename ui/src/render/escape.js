// Escaping for text placed into rendered HTML. Code keeps single quotes as
// they are; labels and fallbacks also sit inside attributes, so they escape
// the single quote too.
export function escapeCode(text) {
  return String(text).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
}

export function escapeLabel(text) {
  return escapeCode(text).replace(/'/g, "&#39;");
}
