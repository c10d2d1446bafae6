// The composer's send: what stops a send before it starts, and the rule
// that whatever was typed comes back whenever nothing was sent.
import { signal } from "@preact/signals";

// Notices of the composer: "other-chat" or "no-model", or null.
export const composerStatus = signal(null);

// Answers "sent", "kept" (nothing left the field) or "returned" (the
// field was emptied and the text put back).
export async function submitComposer(store, text, { setText, editing = null, options = {} }) {
  const active = store.activeReply.peek();
  const hasSomething = text.trim() !== "" || store.composerAttachments.peek().length > 0;
  if (active && !active.stream.closed.peek() && active.threadId !== store.openThreadId.peek()) {
    if (hasSomething) composerStatus.value = "other-chat";
    return "kept";
  }
  if (store.busy.peek()) return "kept";
  if (store.noModelHere.peek()) {
    composerStatus.value = "no-model";
    return "kept";
  }
  if (editing) {
    setText("");
    store.cancelEditing();
    const ok = await store.editMessage(editing, text);
    if (!ok) setText(text);
    return ok ? "sent" : "returned";
  }
  if (!hasSomething) return "kept";
  setText("");
  const ok = await store.sendMessage(text, null, options);
  if (ok) return "sent";
  setText(text);
  return "returned";
}
