// Compare mode's state over the chat store: the switch and the second
// model, the comparison being answered (two reply streams of their own),
// and keeping or closing it. A stop or close asked for before the send has
// answered is remembered and carried out once the message ids are known.
import { signal, batch } from "@preact/signals";
import { createChannelStore } from "../ipc/channel.js";
import { EMPTY_REPLY, reduceReply, isReplyEnd, refOfKey, chatErrorText } from "./reply.js";
import { isParallel } from "./compare.js";
import { fill } from "../strings/language.js";

// The key of the model that answers the chat: the chosen one, else the default.
export function mainKeyOf(store) {
  const key = store.selectedModelKey.peek();
  if (key) return key;
  const def = store.defaultModelId.peek();
  return typeof def === "string" ? def : def?.model ?? "";
}

// t: the compare strings; nameOf(key) a side's model name.
export function attachCompare(store, client, t, { nameOf = (key) => key } = {}) {
  const c = {
    on: signal(false),
    second: signal(""),
    again: signal(false),
    error: signal(null),
    live: signal(""),
  };
  let wish = null;
  let inFlight = false;

  const sideOf = (ref, key) => {
    const channel = client.channel();
    const stream = createChannelStore(channel, { initial: EMPTY_REPLY, reduce: reduceReply, isEnd: isReplyEnd }, { signal, batch });
    return { ref, key, name: nameOf(key), messageId: null, stream, channel };
  };
  const idOf = (side) => side.messageId ?? side.stream.state.peek().messageId ?? null;
  const textOf = (side) => side.stream.state.peek().done?.content ?? side.stream.state.peek().text;

  function drop() {
    batch(() => {
      store.comparison.value = null;
      store.compareSending.value = false;
    });
  }

  function setSecond(key) {
    batch(() => {
      c.second.value = key;
      c.again.value = false;
    });
  }

  // Choosing the second model as the main one leaves compare without a
  // second until another is picked.
  const choose = store.chooseModel;
  store.chooseModel = (key) => {
    if (key && key === c.second.peek()) batch(() => { c.second.value = ""; c.again.value = true; });
    return choose(key);
  };

  async function stopSides(comparison) {
    const sides = [comparison.left, comparison.right].sort((a, b) => Number(!!a.stream.state.peek().messageId) - Number(!!b.stream.state.peek().messageId));
    for (const side of sides) {
      if (side.stream.closed.peek()) continue;
      const id = side.stream.state.peek().messageId ?? side.messageId;
      if (!id) continue;
      try {
        await client.call("chat_stop", { messageId: id });
      } catch (error) {
        c.error.value = chatErrorText(error);
      }
    }
  }

  async function sendCompare(text) {
    const body = String(text ?? "").trim();
    const main = mainKeyOf(store);
    const second = c.second.peek();
    if (!body || store.busy.peek() || !main || !second || main === second) return false;
    const threadId = await store.ensureThread();
    if (!threadId || store.busy.peek()) return false;
    const attachments = store.composerAttachments.peek();
    const turn = store.optimisticTurn(threadId, body, attachments);
    const models = store.installedModels.peek();
    const comparison = {
      threadId,
      userMessageId: null,
      left: sideOf(refOfKey(main), main),
      right: sideOf(refOfKey(second), second),
      parallel: isParallel(main, second, models),
    };
    batch(() => {
      store.messages.value = [...store.messages.peek(), turn];
      store.composerAttachments.value = [];
      store.comparison.value = comparison;
      store.compareSending.value = true;
      c.error.value = null;
      c.live.value = "";
    });
    wish = null;
    inFlight = true;
    let answer;
    try {
      answer = await client.call("chat_compare_send", {
        threadId, text: body, attachmentIds: attachments.map((a) => a.id),
        left: comparison.left.ref, right: comparison.right.ref,
        leftEvents: comparison.left.channel, rightEvents: comparison.right.channel,
      });
    } catch (error) {
      inFlight = false;
      const reason = chatErrorText(error);
      for (const side of [comparison.left, comparison.right]) side.channel.onmessage({ type: "error", kind: "command", message: reason });
      batch(() => {
        if (store.openThreadId.peek() === threadId) store.messages.value = store.messages.peek().filter((m) => !m.id.startsWith("pending-"));
        store.chatNotice.value = fill(t.notSent, { reason });
        if (store.comparison.peek() === comparison) drop();
      });
      return false;
    }
    inFlight = false;
    const userMessageId = String(answer?.userMessageId ?? "");
    if (store.openThreadId.peek() === threadId) {
      store.messages.value = store.messages.peek().map((m) => (m.id === turn.id ? { ...m, id: userMessageId } : m));
    }
    const wanted = wish;
    wish = null;
    comparison.left.messageId = answer?.leftMessageId ?? null;
    comparison.right.messageId = answer?.rightMessageId ?? null;
    if (store.comparison.peek() !== comparison) {
      if (wanted === "stop") await stopSides(comparison);
      else if (wanted === "close") {
        try {
          await client.call("chat_compare_close", { threadId, userMessageId });
        } catch {
          // the thread keeps both replies as versions either way
        }
        store.threads?.refreshThreads();
      }
      return true;
    }
    const settled = { ...comparison, userMessageId, parallel: answer?.parallel === true };
    store.comparison.value = settled;
    if (wanted === "stop") await stopCompare();
    else if (wanted === "close") await closeCompare();
    return true;
  }

  function bothIds(comparison) {
    return !!comparison && !!idOf(comparison.left) && !!idOf(comparison.right);
  }

  async function stopCompare() {
    const comparison = store.comparison.peek();
    if (!comparison) return;
    if (!comparison.userMessageId || !bothIds(comparison)) {
      wish = "stop";
      return;
    }
    await stopSides(comparison);
  }

  function settle(comparison, messages, live) {
    batch(() => {
      if (store.openThreadId.peek() === comparison.threadId && Array.isArray(messages)) store.messages.value = messages;
      if (store.comparison.peek() === comparison) drop();
      c.error.value = null;
      store.chatNotice.value = null;
      c.live.value = live;
    });
    store.threads?.refreshThreads();
  }

  async function keepAnswer(which) {
    const comparison = store.comparison.peek();
    if (!bothIds(comparison)) return false;
    const side = comparison[which];
    const other = comparison[which === "left" ? "right" : "left"];
    try {
      const messages = await client.call("chat_compare_keep", { keepId: idOf(side), discardId: idOf(other) });
      settle(comparison, messages, fill(t.kept, { model: side.name }));
      return true;
    } catch (error) {
      c.error.value = fill(t.keepFailed, { reason: chatErrorText(error) });
      return false;
    }
  }

  async function closeCompare() {
    const comparison = store.comparison.peek();
    if (!comparison) return false;
    if (!comparison.userMessageId) {
      wish = "close";
      return false;
    }
    try {
      const messages = await client.call("chat_compare_close", { threadId: comparison.threadId, userMessageId: comparison.userMessageId });
      const wrote = [comparison.left, comparison.right].filter((s) => textOf(s));
      const live = wrote.length === 2 ? t.closedBoth : wrote.length === 1 ? fill(t.closedOne, { model: wrote[0].name }) : "";
      settle(comparison, messages, live);
      return true;
    } catch (error) {
      c.error.value = fill(t.closeFailed, { reason: chatErrorText(error) });
      return false;
    }
  }

  async function settleCompareForThread(threadId) {
    const comparison = store.comparison.peek();
    if (!comparison || comparison.threadId === threadId) return;
    if (!comparison.userMessageId) {
      if (inFlight) wish = "close";
      drop();
      return;
    }
    await closeCompare();
  }

  store.settleCompare = settleCompareForThread;
  return Object.assign(c, { sendCompare, stopCompare, keepAnswer, closeCompare, settleCompareForThread, setSecond, idOf, textOf });
}
