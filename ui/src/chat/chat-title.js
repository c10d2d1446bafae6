// The chat bar's title.
export function chatTitle({ temporary, title }, t) {
  if (temporary) return t.temporaryChat;
  return String(title ?? "").trim() || t.newChat;
}

