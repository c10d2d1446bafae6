// The chat bar's title, and its cut form for the narrow tab layout.
export function chatTitle({ temporary, title }, t) {
  if (temporary) return t.temporaryChat;
  return String(title ?? "").trim() || t.newChat;
}

// At most `limit` characters, cut at the last space, trailing punctuation
// and spaces removed, then "…".
export function cutTitle(text, limit = 24) {
  const chars = [...String(text ?? "")];
  if (chars.length <= limit) return chars.join("");
  let head = chars.slice(0, limit).join("");
  const space = head.lastIndexOf(" ");
  if (space > 0) head = head.slice(0, space);
  return `${head.replace(/[\s\p{P}]+$/u, "")}…`;
}
