// Follow-up questions after a finished local reply: asked once the reply is
// stored, shown as chips under it, cleared by the next send. Only a failed
// reply, a server's reply, a slow model or the setting off asks for nothing:
// a stopped reply still has words to follow, and a private chat's questions
// are made here and go with the chat. A refusal shows nothing.
import { signal, effect } from "@preact/signals";
import { isRemoteKey } from "./reply.js";

export const FOLLOW_UPS_SHOWN = 3;

// The fill-composer request: {text, trailingSpace}, taken once by the composer.
export const fillComposer = signal(null);

export function keptQuestions(list) {
  if (!Array.isArray(list)) return [];
  return list.filter((q) => typeof q === "string").map((q) => q.trim()).filter(Boolean).slice(0, FOLLOW_UPS_SHOWN);
}

export function createFollowUps(client, { chat, settings }) {
  const s = { current: signal(null) }; // {threadId, messageId, questions}
  const skip = (message) => {
    if (settings()?.chatFollowUps === false) return true;
    const ref = message.modelRef;
    if (ref ? ref.provider !== "local" : isRemoteKey(chat.selectedModelKey.peek())) return true;
    const key = ref?.model ?? chat.selectedModelKey.peek();
    const model = chat.installedModels.peek().find((m) => m?.id === key);
    return model?.speed === "slow";
  };

  chat.onReplyFinished(async (message) => {
    s.current.value = null;
    const threadId = chat.openThreadId.peek();
    if (!message || !threadId || message.finish === "error" || skip(message)) return;
    let questions;
    try {
      questions = keptQuestions(await client.call("chat_follow_ups", { threadId }));
    } catch {
      if (chat.openThreadId.peek() === threadId) s.current.value = null;
      return;
    }
    if (chat.openThreadId.peek() !== threadId) return;
    s.current.value = questions.length ? { threadId, messageId: message.id, questions } : null;
  });

  // Any send clears them.
  effect(() => {
    if (chat.activeReply.value) s.current.value = null;
  });

  s.choose = (question) => {
    s.current.value = null;
    fillComposer.value = { text: question, trailingSpace: true };
  };

  // The chips for the list as drawn: only under the latest row, when it is
  // that reply, nothing streams and the reply is not redacted.
  s.shownFor = (messages, streaming) => {
    const f = s.current.value;
    const last = messages[messages.length - 1];
    if (!f || streaming || !last || last.id !== f.messageId || last.redacted || f.threadId !== chat.openThreadId.value) return null;
    return f.questions;
  };
  return s;
}
