// The chat store: the open conversation, its messages, the one reply being
// written and the chat's notices. Every way of asking for a reply ends in
// the reply runner; one reply runs at a time in the window, and every
// answer that arrives after its thread was left, or after a newer request
// began, is dropped.
import { signal, computed, batch, effect } from "@preact/signals";
import { createChannelStore } from "../ipc/channel.js";
import { optionalCommands } from "../ipc/client.js";
import { engineState } from "../state/engine.js";
import {
  EMPTY_REPLY, reduceReply, isReplyEnd, chatErrorText, isRemoteKey, keyOfRef, refOfKey, isMemoryError, firstSentence,
} from "./reply.js";
import { chatText } from "../strings/tables/chat.js";
import { chatSettingsText } from "../strings/tables/chat-settings.js";
import { proposalText } from "../strings/tables/proposals.js";
import { fill } from "../strings/language.js";
import { limitSentence, appDetailsShown, notAFileText, summaryDetails } from "../ipc/errors.js";
import { attachRefusal, refusedPictureKind } from "./composer-items.js";
import { createPassageViewer } from "./document-sources.js";
import { createProposalStore } from "./proposals.js";
import { createAgentTask } from "../agent/agent-store.js";
import { createDeepResearch } from "../agent/deep-research.js";
import { usableServers } from "./model-options.js";

export const TIMING_LIMIT = 50;
const MODEL_DID_NOT_START = () => chatText.modelDidNotStart;

const usableOf = (models) =>
  (Array.isArray(models) ? models : []).filter((m) =>
    m && typeof m.id === "string" && (m.source === "system" ? m.systemAvailability === "ready" : !m.systemAvailability || m.systemAvailability === "ready"));

// providers_list answers {providers: […]} or the list itself.
const serverList = (answer) => (Array.isArray(answer?.providers) ? answer.providers : Array.isArray(answer) ? answer : []);

// The "cloud:{server}/{model}" keys of the servers a chat can use now.
function usableServerKeys(servers, localOnly) {
  return new Set(usableServers(servers, localOnly).flatMap((p) => (p.models ?? []).map((model) => `cloud:${p.id}/${model}`)));
}

// The send's page sources: only the three members the command reads.
export function pageSources(pages) {
  return (pages ?? []).map((p) => ({ url: String(p.url ?? ""), title: String(p.title ?? ""), text: String(p.text ?? "") }));
}

// The page's own view of the connection; unknown counts as online.
function isOffline() {
  return typeof navigator !== "undefined" && navigator.onLine === false;
}

// What became of a picture for a model that does not see it: said beside
// the picture itself, not among the file notes.
const PICTURE_FITS = new Set(["words", "left_out", "over_count"]);

function fitSentence(name, kind, percent) {
  if (kind === "earlier_left_out") return fill(chatText.fitEarlierLeftOut, { name });
  if (kind === "unreadable") return fill(chatText.fitUnreadable, { name });
  if (kind === "none") return fill(chatText.fitNone, { name });
  return fill(chatText.fitPart, { name, percent });
}

// deps: engine (a signal of the engine state record), threads (the thread
// store), go (address change), remember/forget of the last thread, now.
// A refused attachment by its cause; a refusal the app words in English
// only is said as the file not attached where the page is in another language.
export function attachErrorText(error) {
  const notAFile = notAFileText(error);
  if (notAFile) return notAFile;
  const cause = attachRefusal(error);
  if (cause) return fill(chatSettingsText.composer[cause], { kind: refusedPictureKind(error) ?? "" });
  if (error?.kind === "invalid_chat_operation" && !appDetailsShown() && !limitSentence(error)) return chatSettingsText.composer.attachFailed;
  return chatErrorText(error);
}

export function createChatStore(client, deps = {}) {
  const engine = deps.engine ?? engineState;
  const now = deps.now ?? (() => Date.now());
  const threads = deps.threads ?? null;
  const go = deps.go ?? (() => {});
  const lastThread = deps.lastThread ?? { set: () => {}, clear: () => {} };
  const preparing = deps.preparing ?? (() => false);
  // The tool approval card of the window, fed from every reply's stream.
  const toolEvent = deps.onToolEvent ?? (() => {});
  // The network questions a thread has asked so far, and the mark on a
  // reply that asked one while it ran.
  const questionsIn = deps.questionsIn ?? (() => 0);
  const markAsked = deps.markAsked ?? (() => {});
  // Runs a callback before the next paint; without one, streamed text is
  // folded as it arrives.
  const frame = client.frame ?? null;

  const s = {
    agent: createAgentTask(),
    research: createDeepResearch({
      call: (command, args) => client.call(command, args),
      flagOn: deps.researchFlag ?? (() => false),
      // The web view's own offline mark; the app refuses the rest itself.
      networkBlocked: deps.networkBlocked
        ?? (() => (globalThis.navigator?.onLine === false ? chatErrorText({ kind: "network_blocked" }) : null)),
    }),
    openThreadId: signal(null),
    passages: createPassageViewer(client.call),
    messages: signal([]),
    messagesLoading: signal(false),
    chatNotice: signal(null),
    // The chat whose summary is being written, and the last summary that
    // could not be: { threadId, sentence, details }.
    summarising: signal(null),
    summaryRefusal: signal(null),
    activeReply: signal(null),
    replyMemoryUsage: signal(new Map()),
    composerAttachments: signal([]),
    // Photos among them: the text read from each (by attachment id), and
    // the short notes of adding one.
    photoTexts: signal(new Map()),
    photoAddedNotice: signal(null),
    attachNotice: signal(null),
    // Pages read on request that go with the next message, and whether it
    // searches the web first.
    composerPages: signal([]),
    searchWeb: signal(false),
    toolsFolder: signal(null), // the folder the tools may read, as granted
    fitNotes: signal(new Map()),
    contextUsage: signal(null),
    interruptedThought: signal(null),
    thinkingMs: signal(null),
    thoughtStartedAt: signal(null),
    replyStartedAt: signal(null),
    firstOutputMs: signal(null),
    firstTokenAt: signal(null),
    tokenChunks: signal(0),
    selectedModelKey: signal(""),
    installedModels: signal([]),
    usableModels: signal([]),
    defaultModelId: signal(null),
    assistants: signal([]),
    // The chat's assistant ("" for none): the open thread's, or the new chat's choice.
    selectedAssistantId: signal(""),
    // The person's chat servers as providers_list answers them.
    servers: signal([]),
    localOnly: signal(false),
    modelsLoaded: signal(false),
    deferredModelSwitch: signal(null),
    editTarget: signal(null),
    temporary: signal(null), // {threadId} of a temporary chat, or null
    loadNotice: signal(null),
    // What a send that reached nothing gives back to the composer, once.
    returnedDraft: signal(null),
    // The id above which older messages are still unread, or null.
    earlierFrom: signal(null),
    // Compare mode's open comparison and its send (compare-store.js).
    comparison: signal(null),
    compareSending: signal(false),
    // Chat settings made before the chat exists, sent once it is created.
    pendingParams: signal(null),
  };
  // What the open thread proposes to remember and the promises it noticed.
  s.memory = createProposalStore(client, {
    texts: () => proposalText,
    now,
    focusMessage: deps.focusMessage ?? ((id) => globalThis.document?.getElementById(`message-${id}`)?.focus()),
  });
  s.streamingHere = computed(() => {
    const r = s.activeReply.value;
    return !!r && r.threadId === s.openThreadId.value;
  });
  s.busy = computed(() => {
    if (s.compareSending.value || s.summarising.value) return true;
    const r = s.activeReply.value;
    return !!r && !r.stream.closed.value;
  });
  // The live reply's id: a text, so the list does not redraw per token.
  const liveMessageId = computed(() => {
    const r = s.activeReply.value;
    if (!r || r.threadId !== s.openThreadId.value) return null;
    return r.stream.state.value.messageId ?? r.messageId;
  });
  s.visibleMessages = computed(() => {
    const list = s.messages.value;
    const id = liveMessageId.value;
    // The two answers of an open comparison show in its panel only.
    const c = s.comparison.value;
    const sides = c ? [c.left.messageId, c.right.messageId, c.left.stream.state.value.messageId, c.right.stream.state.value.messageId] : [];
    return id || c ? list.filter((m) => m.id !== id && !sides.includes(m.id)) : list;
  });
  s.engine = engine;
  // A summary that could not be written is said in the offer's place while
  // nothing it depended on has changed: the same chat, engine and count.
  const engineKey = (e) => `${e?.type ?? ""}:${e?.model ?? ""}`;
  s.summaryRefused = computed(() => {
    const refusal = s.summaryRefusal.value;
    if (!refusal || refusal.threadId !== s.openThreadId.value) return null;
    if (refusal.engine !== engineKey(engine.value) || refusal.used !== (s.contextUsage.value?.used ?? null)) return null;
    return refusal;
  });
  s.noModelHere = computed(() =>
    s.modelsLoaded.value && s.usableModels.value.length === 0 && !isRemoteKey(s.selectedModelKey.value));

  let pendingCounter = 0;
  let loadSeq = 0;
  let usageSeq = 0;
  const timings = new Map();
  // Photo bytes of composer attachments, by attachment id, until their message is sent.
  const photos = new Map();
  const finishSubscribers = new Set();
  let background = null;

  const isOpen = (threadId) => s.openThreadId.peek() === threadId;
  const isActive = (record) => s.activeReply.peek() === record;
  const nextPending = (prefix) => `${prefix}${++pendingCounter}`;

  function clearClocks() {
    s.thinkingMs.value = null;
    s.thoughtStartedAt.value = null;
    s.firstOutputMs.value = null;
    s.firstTokenAt.value = null;
    s.tokenChunks.value = 0;
  }

  function optimisticTurn(threadId, text, attachments, finish = null) {
    const list = s.messages.peek();
    return {
      id: nextPending("pending-"),
      threadId,
      parentId: list.length ? list[list.length - 1].id : null,
      role: "user",
      content: text,
      reasoning: null,
      attachments,
      modelRef: null,
      tokensIn: null, tokensOut: null, tps: null, ttftMs: null, loadMs: null, thinkingMs: null,
      memoriesAvailable: null,
      finish,
      createdAt: now(),
      memoryRefs: [],
      fromModel: false,
      offerRemember: false,
      siblingIndex: 0,
      siblingCount: 1,
      switchedFrom: null,
    };
  }

  // ----- messages and threads -----

  // A chat opens on its newest messages; older ones come a page at a time
  // as the person scrolls up. A reload keeps as many as are shown.
  const MESSAGE_PAGE = 200;
  let earlierLoading = false;

  function withFitNotes(notes, messages) {
    for (const m of messages) {
      if (m.role !== "user") continue;
      for (const a of m.attachments ?? []) {
        if (!a || !a.fitKind || a.fitKind === "full" || a.fitKind === "whole" || PICTURE_FITS.has(a.fitKind)) continue;
        const list = notes.get(m.id) ?? [];
        const sentence = fitSentence(a.name, a.fitKind, a.keptPercent);
        if (!list.includes(sentence)) notes.set(m.id, [...list, sentence]);
      }
    }
    return notes;
  }

  async function loadMessages(threadId, fresh = false) {
    const seq = ++loadSeq;
    const shown = fresh ? 0 : s.messages.peek().filter((m) => !m.id.startsWith("pending-")).length;
    const limit = Math.max(MESSAGE_PAGE, shown);
    try {
      const list = await client.call("chat_messages", { threadId, limit });
      if (seq !== loadSeq || !isOpen(threadId)) return false;
      const messages = Array.isArray(list) ? list : [];
      batch(() => {
        s.messages.value = messages;
        s.earlierFrom.value = messages.length >= limit ? messages[0].id : null;
        s.fitNotes.value = withFitNotes(new Map(), messages);
        s.chatNotice.value = null;
      });
      return true;
    } catch (error) {
      if (seq === loadSeq && isOpen(threadId)) s.chatNotice.value = chatErrorText(error);
      return false;
    }
  }

  async function loadEarlier() {
    const threadId = s.openThreadId.peek();
    const from = s.earlierFrom.peek();
    if (!threadId || !from || earlierLoading) return false;
    earlierLoading = true;
    const seq = loadSeq;
    try {
      const list = await client.call("chat_messages", { threadId, limit: MESSAGE_PAGE, before: from });
      if (seq !== loadSeq || !isOpen(threadId) || s.earlierFrom.peek() !== from) return false;
      const page = Array.isArray(list) ? list : [];
      batch(() => {
        const have = new Set(s.messages.peek().map((m) => m.id));
        s.messages.value = [...page.filter((m) => !have.has(m.id)), ...s.messages.peek()];
        s.earlierFrom.value = page.length >= MESSAGE_PAGE ? page[0].id : null;
        s.fitNotes.value = withFitNotes(new Map(s.fitNotes.peek()), page);
      });
      return page.length > 0;
    } catch {
      return false; // the next scroll asks again
    } finally {
      earlierLoading = false;
    }
  }

  // Whether a model was picked by hand in the open chat: an assistant
  // chosen afterwards then leaves the model alone.
  let pickedByHand = false;

  const chosenAssistant = () => s.assistants.peek().find((a) => a?.id === s.selectedAssistantId.peek()) ?? null;
  const usableServerKey = (key) => !!key && usableServerKeys(s.servers.peek(), s.localOnly.peek()).has(key);

  function takeThreadModel(thread) {
    const own = thread?.modelRef ? keyOfRef(thread.modelRef) : "";
    const usable = s.usableModels.peek();
    const tooBig = (m) => m.fit === "tooBig";
    const assistant = chosenAssistant();
    const assistantKey = keyOfRef(assistant?.modelRef);
    // The settings name the default as a model reference.
    const chosen = s.defaultModelId.peek();
    const defaultKey = typeof chosen === "string" ? chosen : keyOfRef(chosen);
    let key = "";
    if (own && (isRemoteKey(own) || !s.modelsLoaded.peek() || usable.some((m) => m.id === own))) key = own;
    else if (assistantKey.startsWith("cloud:") && usableServerKey(assistantKey)) key = assistantKey;
    else if (assistantKey && !isRemoteKey(assistantKey) && usable.some((m) => m.id === assistantKey && !tooBig(m))) key = assistantKey;
    else if (defaultKey.startsWith("cloud:") && usableServerKey(defaultKey)) key = defaultKey;
    else {
      const def = usable.find((m) => m.id === defaultKey);
      // A system model that is not ready yet is still the one asked for.
      const waiting = s.installedModels.peek().find((m) => m?.id === defaultKey && m.source === "system");
      if (def && !tooBig(def)) key = def.id;
      else if (!def && waiting) key = waiting.id;
      else key = usable.find((m) => !tooBig(m))?.id ?? "";
    }
    s.selectedModelKey.value = key;
  }

  function takeThreadAssistant(thread) {
    s.selectedAssistantId.value = typeof thread?.assistantId === "string" ? thread.assistantId : "";
  }

  async function openThread(id) {
    s.settleCompare?.(id);
    if (id === s.openThreadId.peek()) {
      if (id === null && !s.selectedModelKey.peek() && s.usableModels.peek().length) takeThreadModel(null);
      if (id === null && !s.contextUsage.peek()) refreshContextUsage("");
      return;
    }
    const unsent = s.composerAttachments.peek();
    for (const a of unsent) client.call("chat_attachment_delete", { id: a.id }).catch(() => {});
    photos.clear();
    loadSeq++;
    batch(() => {
      if (id !== null) s.pendingParams.value = null;
      s.openThreadId.value = id;
      if (id === null) s.messages.value = [];
      else s.messagesLoading.value = true;
      s.earlierFrom.value = null;
      s.chatNotice.value = null;
      s.composerAttachments.value = [];
      s.photoTexts.value = new Map();
      s.composerPages.value = [];
      s.fitNotes.value = new Map();
      s.contextUsage.value = null;
      s.editTarget.value = null;
      if (!s.activeReply.peek()) clearClocks();
      pickedByHand = false;
      takeThreadAssistant(id ? threads?.knownThread(id) : null);
      takeThreadModel(id ? threads?.knownThread(id) : null);
    });
    s.memory.openThread(id);
    s.research.close();
    if (id === null) {
      // A new chat's meter is the engine's window with nothing in it yet.
      refreshContextUsage("");
      return;
    }
    // A chat made in another window (quick ask) is not in the list yet: its
    // title and its sidebar row come with a fresh list.
    const listed = threads && !threads.knownThread(id) ? threads.refreshThreads() : null;
    const loaded = await loadMessages(id, true);
    await listed;
    if (!isOpen(id)) return;
    batch(() => {
      if (!loaded) s.messages.value = [];
      s.messagesLoading.value = false;
      takeThreadAssistant(threads?.knownThread(id));
      takeThreadModel(threads?.knownThread(id));
    });
    refreshContextUsage("");
  }

  // The draft last counted: an attached file asks the meter again with it.
  let countedDraft = "";
  async function refreshContextUsage(draft) {
    countedDraft = draft;
    const threadId = s.openThreadId.peek() ?? null;
    const seq = ++usageSeq;
    try {
      const usage = await client.call("chat_context_usage", threadId ? { threadId, draft } : { draft });
      if (seq === usageSeq && isOpen(threadId) && usage && typeof usage.used === "number") s.contextUsage.value = usage;
    } catch {
      // the meter waits for the next answer
    }
  }

  let usageTimer = null;
  let draftAtEnd = "";
  // While a reply is written the count waits for its end (the reply's
  // end refreshes it with the draft as it then is): typing then costs the
  // page no timers and the app no context builds.
  function scheduleContextUsage(draft) {
    if (s.busy.peek()) {
      draftAtEnd = draft;
      return;
    }
    if (usageTimer !== null) client.clearTimer(usageTimer);
    usageTimer = client.setTimer(() => {
      usageTimer = null;
      refreshContextUsage(draft);
    }, 400);
  }

  async function refreshModelsAndAssistants() {
    const [models, settings, assistants, servers] = await Promise.allSettled([
      client.call("models_installed"), client.call("settings_get"), client.call("assistants_list"), client.call("providers_list", {}),
    ]);
    batch(() => {
      // A failed read keeps the list the chat already had.
      if (assistants.status === "fulfilled" && Array.isArray(assistants.value)) s.assistants.value = assistants.value;
      if (servers.status === "fulfilled") s.servers.value = serverList(servers.value);
      if (models.status === "fulfilled" && Array.isArray(models.value)) {
        s.installedModels.value = models.value;
        s.usableModels.value = usableOf(models.value);
      }
      if (settings.status === "fulfilled") {
        s.defaultModelId.value = settings.value?.defaultModel ?? null;
        s.localOnly.value = !!settings.value?.localOnly;
      }
      s.modelsLoaded.value = true;
      const key = s.selectedModelKey.peek();
      if (!key || (!isRemoteKey(key) && !s.usableModels.peek().some((m) => m.id === key))) {
        takeThreadModel(s.openThreadId.peek() ? threads?.knownThread(s.openThreadId.peek()) : null);
      }
    });
  }

  // ----- the reply runner -----

  function recordTiming(id, timing) {
    timings.delete(id);
    timings.set(id, timing);
    while (timings.size > TIMING_LIMIT) timings.delete(timings.keys().next().value);
  }

  function sideEffects(record, event) {
    const active = isActive(record);
    switch (event.type) {
      case "toolApproval":
      case "toolEnded":
        toolEvent(event);
        break;
      case "agentPlan":
      case "agentStep":
      case "agentHandoff":
      case "agentEnded":
        s.agent.onEvent(record.threadId, event);
        break;
      case "started": {
        const id = event.messageId;
        if (typeof id === "string" && id && !record.messageId) record.messageId = id;
        if (typeof event.userMessageId === "string" && event.userMessageId) {
          renameTurn(record, event.userMessageId);
          proposeFromPhotos(record, event.userMessageId);
        }
        if (record.stopWanted && record.messageId) sendStop(record);
        break;
      }
      case "token":
        if (active) {
          if (s.firstTokenAt.peek() === null) {
            s.firstTokenAt.value = now();
            if (s.firstOutputMs.peek() === null) s.firstOutputMs.value = Math.max(1, now() - s.replyStartedAt.peek());
          }
          if (s.thoughtStartedAt.peek() !== null && s.thinkingMs.peek() === null) {
            s.thinkingMs.value = Math.max(0, now() - s.thoughtStartedAt.peek());
          }
          s.tokenChunks.value = s.tokenChunks.peek() + 1;
          if (s.loadNotice.peek()) {
            if (s.chatNotice.peek() === s.loadNotice.peek()) s.chatNotice.value = null;
            s.loadNotice.value = null;
          }
        }
        break;
      case "reasoning":
        if (active) {
          if (s.thoughtStartedAt.peek() === null) s.thoughtStartedAt.value = now();
          if (s.firstOutputMs.peek() === null) s.firstOutputMs.value = Math.max(1, now() - s.replyStartedAt.peek());
        }
        break;
      case "attachmentFit": {
        if (typeof event.userMessageId !== "string" || typeof event.name !== "string") break;
        if (PICTURE_FITS.has(event.kind)) {
          // The sent question's picture says it at once, before the chat is read again.
          s.messages.value = s.messages.peek().map((m) => m.id !== event.userMessageId ? m : {
            ...m, attachments: (m.attachments ?? []).map((a) => a.name === event.name && !a.fitKind ? { ...a, fitKind: event.kind } : a),
          });
          break;
        }
        const sentence = fitSentence(event.name, event.kind, event.keptPercent);
        const notes = new Map(s.fitNotes.peek());
        const list = notes.get(event.userMessageId) ?? [];
        if (!list.includes(sentence)) {
          notes.set(event.userMessageId, [...list, sentence]);
          s.fitNotes.value = notes;
        }
        break;
      }
      case "done":
        s.agent.onEvent(record.threadId, event);
        break;
      case "error": {
        s.agent.onEvent(record.threadId, event);
        const error = record.stream.state.peek().error;
        if (isOpen(record.threadId) && s.loadNotice.peek() && isMemoryError(error)) {
          const sentence = firstSentence(error.message);
          s.loadNotice.value = sentence;
          s.chatNotice.value = sentence;
        }
        break;
      }
      case "proposals":
      case "rememberNotSaved":
      case "commitmentSuggestions":
        if (isOpen(record.threadId)) s.memory.onEvent(event);
        break;
      default:
        // Tool and agent events went to their own views above; any other
        // changes nothing here.
        break;
    }
  }

  // Each photo the turn carried, once its message is stored; the bytes go
  // whatever the answer.
  function proposeFromPhotos(record, userMessageId) {
    const sent = record.photos ?? [];
    record.photos = [];
    for (const bytes of sent) {
      client.call("capture_propose_from_photo", { userMessageId, bytes: Array.from(bytes) }).then(
        (answer) => { if (isOpen(record.threadId)) s.memory.takePhoto(userMessageId, answer); },
        (error) => { if (isOpen(record.threadId)) s.memory.photoRefused(userMessageId, error); });
    }
  }

  function renameTurn(record, userMessageId) {
    const pending = record.pendingUserId;
    if (!pending || record.userRenamed) return;
    record.userRenamed = true;
    if (!isOpen(record.threadId)) return;
    s.messages.value = s.messages.peek().map((m) => (m.id === pending ? { ...m, id: userMessageId } : m));
  }

  async function sendStop(record) {
    if (record.stopSent || !record.messageId) return;
    record.stopSent = true;
    record.stopWanted = false;
    try {
      // A running agent task is stopped as a task.
      const command = s.agent.stopping(record.threadId) ? "agent_stop" : "chat_stop";
      await client.call(command, { messageId: record.messageId });
    } catch (error) {
      // The app goes on writing: the kept "stopped" copy would be wrong, so
      // it goes, and the thread is read again when that reply really ends.
      batch(() => {
        if (isOpen(record.threadId)) {
          s.chatNotice.value = chatErrorText(error);
          s.messages.value = s.messages.peek().filter((m) => !(m.keptStop && m.keptFor === record));
        }
      });
      record.reloadOnEnd = true;
      if (record.stream.closed.peek() && isOpen(record.threadId)) loadMessages(record.threadId);
    }
  }

  async function finishReply(record) {
    const state = record.stream.state.peek();
    const message = state.done;
    const id = message?.id ?? record.messageId ?? state.messageId;
    if (isActive(record) && id) {
      const timing = {
        startedAt: s.replyStartedAt.peek(),
        ttftMs: s.firstOutputMs.peek(),
        firstTokenAt: s.firstTokenAt.peek(),
        finishedAt: now(),
        tokenChunks: s.tokenChunks.peek(),
      };
      recordTiming(id, timing);
      if (questionsIn(record.threadId) > record.questionsSeen) markAsked(id);
      for (const fn of [...finishSubscribers]) {
        try { fn(message, timing); } catch { /* one subscriber does not stop the others */ }
      }
    }
    if (state.memories && id) {
      const map = new Map(s.replyMemoryUsage.peek());
      map.set(id, { used: state.memories.used, available: state.memories.available, profile: state.memories.profile });
      s.replyMemoryUsage.value = map;
    }
    if (isOpen(record.threadId)) {
      const reloaded = await loadMessages(record.threadId);
      if (!reloaded && message && isOpen(record.threadId)) {
        s.messages.value = [...s.messages.peek().filter((m) => m.id !== message.id && !m.id.startsWith("pending-stop-")), message];
      }
    }
    batch(() => {
      if (isActive(record)) {
        s.activeReply.value = null;
        clearClocks();
        s.replyStartedAt.value = null;
      }
      s.interruptedThought.value = null;
    });
    threads?.refreshThreads();
    const deferred = s.deferredModelSwitch.peek();
    if (deferred && deferred.threadId === record.threadId) {
      s.deferredModelSwitch.value = null;
      if (isOpen(deferred.threadId)) chooseModel(deferred.modelId);
    }
    if (isOpen(record.threadId)) refreshContextUsage(draftAtEnd);
    draftAtEnd = "";
  }

  function onEnd(record) {
    const state = record.stream.state.peek();
    if (record.detached) {
      // A stopped reply's stored row (its versions among them) replaces the
      // copy kept at the stop, unless a newer reply is on its way.
      if ((record.reloadOnEnd || !s.activeReply.peek()) && isOpen(record.threadId)) loadMessages(record.threadId);
      threads?.refreshThreads();
      return;
    }
    if (state.done) finishReply(record);
    else threads?.refreshThreads();
  }

  function waitForEngine(record) {
    return new Promise((resolve) => {
      let stop = null;
      let settled = false;
      const settle = (result) => {
        if (settled) return;
        settled = true;
        queueMicrotask(() => stop?.());
        resolve(result);
      };
      stop = effect(() => {
        const state = engine.value;
        const active = s.activeReply.value;
        record.wake.value;
        if (active !== record || record.stopWanted || record.detached) return settle({ result: "cancelled" });
        if (state?.type === "starting") return;
        if (state?.type === "failed") return settle({ result: "failed", reason: state.reason || state.message || MODEL_DID_NOT_START() });
        settle({ result: "ready" });
      });
      if (settled) stop();
    });
  }

  // kind, threadId, start(channel) -> {messageId?}, retry(); extra record
  // members (pendingUserId, text, attachments) come in `extra`.
  async function runReply(kind, threadId, start, retry, extra = {}) {
    const channel = client.channel();
    const stream = createChannelStore(channel, { initial: EMPTY_REPLY, reduce: reduceReply, isEnd: isReplyEnd }, { signal, batch });
    const record = {
      kind, threadId, stream, retry,
      stopWanted: false, stopSent: false, messageId: null, detached: false, reloadOnEnd: false,
      wake: signal(0), questionsSeen: questionsIn(threadId),
      ...extra,
    };
    const fold = channel.onmessage;
    const apply = (event) => {
      if (stream.closed.peek()) return;
      const before = stream.count.peek();
      batch(() => {
        fold(event);
        if (stream.count.peek() !== before && event && typeof event === "object") sideEffects(record, event);
      });
      if (stream.count.peek() !== before && isReplyEnd(event)) onEnd(record);
    };
    // Streamed text is folded once per frame, however many runs arrived
    // since the last: a fast model then costs one redraw a frame. Every
    // other event first takes in the text that came before it.
    let held = [];
    let holding = false;
    const release = () => {
      holding = false;
      const events = held;
      held = [];
      if (events.length) batch(() => { for (const event of events) apply(event); });
    };
    const handle = (event) => {
      if (frame && event && (event.type === "token" || event.type === "reasoning")) {
        held.push(event);
        if (!holding) {
          holding = true;
          frame(release);
        }
        return;
      }
      release();
      apply(event);
    };
    channel.onmessage = handle;
    record.feed = handle;
    record.flushText = release;
    batch(() => {
      s.activeReply.value = record;
      s.interruptedThought.value = record.thought ?? null;
      s.replyStartedAt.value = now();
      clearClocks();
    });
    client.call("tools_set_utc_offset", { minutes: -new Date().getTimezoneOffset() }).catch(() => {});
    const key = s.selectedModelKey.peek();
    if (!isRemoteKey(key) && engine.peek()?.type === "starting") {
      const waited = await waitForEngine(record);
      if (waited.result === "cancelled") {
        batch(() => {
          if (isOpen(threadId)) s.messages.value = s.messages.peek().filter((m) => !(m.id.startsWith("pending-") && !m.id.startsWith("pending-stop-")));
          if (isActive(record)) s.activeReply.value = null;
          // Nothing was sent: what the person wrote goes back.
          if (record.text !== undefined) {
            s.returnedDraft.value = { threadId, text: record.text };
            if (record.attachments?.length) s.composerAttachments.value = [...record.attachments, ...s.composerAttachments.peek()];
          }
        });
        return record;
      }
      if (waited.result === "failed") {
        handle({ type: "error", kind: "engine", message: waited.reason });
        return record;
      }
    }
    try {
      const answer = await start(channel);
      if (answer && typeof answer.messageId === "string" && answer.messageId && !record.messageId) record.messageId = answer.messageId;
      if (answer && typeof answer.userMessageId === "string" && answer.userMessageId) renameTurn(record, answer.userMessageId);
      if (record.stopWanted && record.messageId) sendStop(record);
    } catch (error) {
      if (error && typeof error === "object" && error.kind === "tool_refused") {
        handle({ type: "error", kind: "tool_refused", message: typeof error.code === "string" ? error.code : chatErrorText(error) });
      } else {
        handle({ type: "error", kind: "command", message: chatErrorText(error) });
      }
    }
    return record;
  }

  // ----- sending -----

  // Cloud and linked models are set with their own command; the answered
  // thread replaces the listed one.
  async function setThreadModel(threadId, key) {
    const ref = refOfKey(key);
    const answered = isRemoteKey(key)
      ? await client.call("chat_set_model", { threadId, modelRef: ref })
      : await client.call("chat_thread_update", { id: threadId, modelRef: ref });
    if (answered && answered.id) threads?.patchThread(answered);
  }

  async function ensureThreadModel() {
    const threadId = s.openThreadId.peek();
    let thread = threadId ? threads?.knownThread(threadId) : null;
    // A thread opened by its address before the list answered.
    if (threadId && !thread && threads) {
      await threads.refreshThreads();
      thread = threads.knownThread(threadId);
    }
    if (thread?.modelRef) return true;
    const key = s.selectedModelKey.peek();
    if (!key) {
      if (s.usableModels.peek().length === 0) return true;
      s.chatNotice.value = chatText.everyModelTooBig;
      return false;
    }
    if (!threadId) return true;
    try {
      await setThreadModel(threadId, key);
      return true;
    } catch (error) {
      s.chatNotice.value = chatErrorText(error);
      return false;
    }
  }

  async function ensureThread() {
    const open = s.openThreadId.peek();
    if (open) return open;
    const args = {};
    const key = s.selectedModelKey.peek();
    if (key) args.modelRef = refOfKey(key);
    const assistant = s.selectedAssistantId.peek();
    if (assistant) args.assistantId = assistant;
    const temporary = s.temporary.peek();
    if (temporary) args.private = true;
    try {
      const thread = await client.call("chat_thread_create", args);
      if (!thread || typeof thread.id !== "string") throw { kind: "invalid_chat_operation", reason: "" };
      threads?.addThread(thread);
      const params = s.pendingParams.peek();
      if (params && !temporary) {
        try {
          const updated = await client.call("chat_thread_update", { id: thread.id, params });
          if (updated && updated.id) threads?.patchThread(updated);
          s.pendingParams.value = null;
        } catch (error) {
          // The chat still starts; the settings stay for the sheet to save again.
          s.chatNotice.value = chatErrorText(error);
        }
      }
      batch(() => {
        s.openThreadId.value = thread.id;
        s.messagesLoading.value = false;
        if (temporary) s.temporary.value = { threadId: thread.id };
      });
      if (!temporary) {
        lastThread.set(thread.id);
        go(thread.id);
      }
      return thread.id;
    } catch (error) {
      s.chatNotice.value = chatErrorText(error);
      return null;
    }
  }

  // The open chat continued in a new one that starts from its summary. A
  // temporary chat stays temporary: the new one takes its place and the old
  // one goes; otherwise the old chat stays in the list.
  async function compactAndContinue() {
    const threadId = s.openThreadId.peek();
    if (!threadId || s.busy.peek()) return false;
    let thread;
    s.summarising.value = threadId;
    s.summaryRefusal.value = null;
    try {
      thread = await client.call("chat_compact_continue", { threadId, openingNote: chatSettingsText.composer.compactNote });
      if (!thread || typeof thread.id !== "string") throw { kind: "invalid_chat_operation", reason: "" };
    } catch (error) {
      // Said in the offer's place, with why as its details: the same offer
      // again would fail the same way.
      const details = summaryDetails(error);
      s.summaryRefusal.value = { threadId, sentence: chatErrorText(error), details, engine: engineKey(engine.peek()),
        used: s.contextUsage.peek()?.used ?? null };
      return false;
    } finally {
      s.summarising.value = null;
    }
    threads?.addThread(thread);
    if (s.temporary.peek() || thread.private) {
      s.temporary.value = { threadId: thread.id };
      await openThread(thread.id);
      threads?.dropThread(threadId);
      client.call("chat_thread_delete", { id: threadId }).catch(() => {});
    } else {
      go(thread.id);
    }
    globalThis.requestAnimationFrame?.(() => globalThis.document?.getElementById("composer-message")?.focus());
    return true;
  }

  async function sendMessage(text, replace = null, options = {}) {
    const body = String(text ?? "").trim();
    if (s.busy.peek()) return false;
    if (!body && s.composerAttachments.peek().length === 0) return false;
    if (s.noModelHere.peek()) {
      if (preparing()) return sendWhenReady(body, options);
      return false;
    }
    if (!(await ensureThreadModel())) return false;
    const threadId = await ensureThread();
    if (!threadId || s.busy.peek()) return false;
    let turn;
    let attachments;
    let pages;
    batch(() => {
      attachments = s.composerAttachments.peek();
      pages = s.composerPages.peek();
      turn = optimisticTurn(threadId, body, attachments);
      const list = replace ? s.messages.peek().filter((m) => m.id !== replace) : s.messages.peek();
      s.messages.value = [...list, turn];
      s.composerAttachments.value = [];
      s.composerPages.value = [];
    });
    const args = {
      threadId, text: body, attachmentIds: attachments.map((a) => a.id), searchWeb: s.searchWeb.peek(),
      pageSources: pageSources(pages), webOffline: isOffline(),
    };
    if (options.instruction) args.instruction = options.instruction;
    if (typeof options.thinking === "boolean") args.thinking = options.thinking;
    if (options.modelOverride) args.modelOverride = options.modelOverride;
    // The Agent switch arms one message: that send starts a task instead.
    const agent = s.agent.armed.peek() && !options.modelOverride;
    if (agent) s.agent.start(threadId);
    const start = agent
      ? (onEvent) => {
        const task = { threadId, text: body, attachmentIds: args.attachmentIds, pageSources: args.pageSources, onEvent };
        if (options.instruction) task.instruction = options.instruction;
        return client.call("agent_start", task).catch((error) => { s.agent.clear(threadId); throw error; });
      }
      : (onEvent) => client.call("chat_send", { ...args, onEvent });
    const sentPhotos = attachments.filter((a) => photos.has(a.id)).map((a) => photos.get(a.id));
    for (const a of attachments) photos.delete(a.id);
    s.photoTexts.value = new Map();
    const running = runReply("send", threadId, start,
      () => retryFailed(body), { pendingUserId: turn.id, text: body, attachments, photos: sentPhotos });
    s.lastRun = running;
    return true;
  }

  async function sendWhenReady(text, options = {}) {
    const body = String(text ?? "").trim();
    const threadId = await ensureThread();
    if (!threadId) return false;
    const attachments = s.composerAttachments.peek();
    const turn = optimisticTurn(threadId, body, attachments, "waiting");
    batch(() => {
      s.messages.value = [...s.messages.peek(), turn];
      s.composerAttachments.value = [];
    });
    const channel = client.channel();
    channel.onmessage = (event) => {
      if (isReplyEnd(event) && isOpen(threadId)) loadMessages(threadId);
    };
    const back = () => batch(() => {
      s.messages.value = s.messages.peek().filter((m) => m.id !== turn.id);
      s.composerAttachments.value = [...attachments, ...s.composerAttachments.peek()];
    });
    try {
      const args = { threadId, text: body, attachmentIds: attachments.map((a) => a.id), searchWeb: false, pageSources: [], onEvent: channel };
      if (options.instruction) args.instruction = options.instruction;
      const answer = await optionalCommands.chatSendWaiting(args, client.call);
      if (!answer) {
        back();
        return false;
      }
      if (answer.userMessageId && isOpen(threadId)) {
        s.messages.value = s.messages.peek().map((m) => (m.id === turn.id ? { ...m, id: answer.userMessageId } : m));
      }
      return true;
    } catch (error) {
      back();
      s.chatNotice.value = chatErrorText(error);
      return false;
    }
  }

  async function removeWaiting(messageId) {
    try {
      const removed = await optionalCommands.chatWaitingRemove(messageId, client.call);
      if (removed) s.messages.value = s.messages.peek().filter((m) => m.id !== messageId);
      else if (s.openThreadId.peek()) loadMessages(s.openThreadId.peek());
    } catch (error) {
      s.chatNotice.value = chatErrorText(error);
    }
  }

  function detach(record) {
    record.detached = true;
    if (isActive(record)) {
      s.activeReply.value = null;
      clearClocks();
      s.replyStartedAt.value = null;
    }
  }

  function stopReply() {
    const record = s.activeReply.peek();
    if (!record || record.stream.closed.peek()) return;
    record.flushText?.();
    const state = record.stream.state.peek();
    const id = record.messageId ?? state.messageId;
    if (id && !record.messageId) record.messageId = id;
    batch(() => {
      if (isOpen(record.threadId) && (state.text || state.reasoning)) {
        const kept = {
          ...optimisticTurn(record.threadId, state.text, []),
          id: id ?? nextPending("pending-stop-"),
          role: "assistant",
          reasoning: state.reasoning || null,
          thinkingMs: s.thinkingMs.peek(),
          memoriesAvailable: state.memories?.available ?? null,
          finish: "cancelled",
          keptStop: true,
          keptFor: record,
        };
        s.messages.value = [...s.messages.peek().filter((m) => m.id !== kept.id && !m.keptStop), kept];
      }
      if (!id) record.stopWanted = true;
      record.wake.value += 1;
      detach(record);
    });
    if (id) sendStop(record);
  }

  function messageIndex(messageId) {
    return s.messages.peek().findIndex((m) => m.id === messageId);
  }

  // `thought` is the reasoning of a reply stopped to answer without
  // thinking: it stands above the new answer while that runs.
  async function regenerateReply(messageId, thinking, thought = null) {
    const threadId = s.openThreadId.peek();
    if (!threadId || s.busy.peek() || messageIndex(messageId) < 0) return false;
    if (!(await ensureThreadModel())) return false;
    if (!isOpen(threadId) || s.busy.peek()) return false;
    const at = messageIndex(messageId);
    if (at < 0) return false;
    s.messages.value = s.messages.peek().slice(0, at);
    const args = { messageId };
    if (typeof thinking === "boolean") args.thinking = thinking;
    let record = null;
    record = await runReply("regenerate", threadId, (onEvent) => client.call("chat_regenerate", { ...args, onEvent }), async () => {
      const newest = record?.messageId ?? record?.stream.state.peek().messageId ?? messageId;
      if (isActive(record)) detach(record);
      await loadMessages(threadId);
      return regenerateReply(newest, thinking, thought);
    }, thought ? { thought } : {});
    return true;
  }

  // Stops a reply that is still only thinking and asks the same question
  // again with thinking off.
  async function stopThinkingAndAnswer() {
    const record = s.activeReply.peek();
    if (!record || record.stream.closed.peek()) return false;
    const state = record.stream.state.peek();
    const id = record.messageId ?? state.messageId;
    if (!id || state.text || !state.reasoning) return false;
    const thought = state.reasoning;
    stopReply();
    return regenerateReply(id, false, thought);
  }

  async function editMessage(messageId, text) {
    const threadId = s.openThreadId.peek();
    const body = String(text ?? "").trim();
    if (!threadId || !body || s.busy.peek() || messageIndex(messageId) < 0) return false;
    if (!(await ensureThreadModel())) return false;
    const at = messageIndex(messageId);
    if (at < 0 || s.busy.peek()) return false;
    const old = s.messages.peek()[at];
    const turn = { ...optimisticTurn(threadId, body, old.attachments ?? []), parentId: old.parentId ?? null };
    s.messages.value = [...s.messages.peek().slice(0, at), turn];
    let record = null;
    record = await runReply("edit", threadId, (onEvent) => client.call("chat_edit", { messageId, text: body, onEvent }), async () => {
      const target = record?.stream.state.peek().userMessageId ?? messageId;
      if (isActive(record)) detach(record);
      await loadMessages(threadId);
      return editMessage(target, body);
    }, { pendingUserId: turn.id });
    return true;
  }

  async function retryFailed(text) {
    const record = s.activeReply.peek();
    if (record) detach(record);
    const state = record?.stream.state.peek() ?? EMPTY_REPLY;
    const userId = state.userMessageId;
    const replyId = record?.messageId ?? state.messageId;
    if (userId && replyId) {
      await loadMessages(record.threadId);
      return regenerateReply(replyId);
    }
    if (userId) {
      await loadMessages(record.threadId);
      return editMessage(userId, text);
    }
    s.messages.value = s.messages.peek().filter((m) => !m.id.startsWith("pending-"));
    return sendMessage(text);
  }

  async function switchBranch(messageId, direction) {
    if (s.busy.peek()) return false;
    const threadId = s.openThreadId.peek();
    try {
      const list = await client.call("chat_switch_branch", { messageId, direction });
      if (!isOpen(threadId)) return false;
      batch(() => {
        if (Array.isArray(list)) {
          s.messages.value = list;
          s.earlierFrom.value = null; // the whole branch
        }
        s.chatNotice.value = null;
      });
      return true;
    } catch (error) {
      if (isOpen(threadId)) s.chatNotice.value = chatErrorText(error);
      return false;
    }
  }

  function dismissReplyError() {
    const record = s.activeReply.peek();
    if (!record || !record.stream.state.peek().error) return;
    detach(record);
    if (s.openThreadId.peek()) loadMessages(s.openThreadId.peek());
  }

  // ----- the model of the chat -----

  async function chooseModel(key) {
    const threadId = s.openThreadId.peek();
    const record = s.activeReply.peek();
    if (record && !record.stream.closed.peek() && record.threadId === threadId) {
      if (key !== s.selectedModelKey.peek()) s.deferredModelSwitch.value = { threadId, modelId: key };
      return;
    }
    const before = s.selectedModelKey.peek();
    s.selectedModelKey.value = key;
    pickedByHand = true;
    if (!threadId) return;
    try {
      await setThreadModel(threadId, key);
    } catch (error) {
      batch(() => {
        if (isOpen(threadId)) s.selectedModelKey.value = before;
        s.chatNotice.value = chatErrorText(error);
      });
      return;
    }
    const failed = record && record.threadId === threadId ? record.stream.state.peek().error : null;
    if (failed && failed.kind === "model_type") retryWithOtherModel(record);
  }

  async function retryWithOtherModel(record) {
    if (!record.messageId) return record.retry?.();
    detach(record);
    await loadMessages(record.threadId);
    return regenerateReply(record.messageId);
  }

  // The best local model other than the selected one, for a memory failure.
  function otherLocalModel() {
    const key = s.selectedModelKey.peek();
    return s.usableModels.peek().find((m) => m.id !== key && m.fit !== "tooBig") ?? null;
  }

  async function loadAnyway() {
    const record = s.activeReply.peek();
    const key = s.selectedModelKey.peek() || s.usableModels.peek()[0]?.id;
    if (!record || !key || isRemoteKey(key) || !isMemoryError(record.stream.state.peek().error)) return false;
    try {
      await client.call("engine_load", { modelId: key });
      batch(() => {
        if (s.chatNotice.peek() === s.loadNotice.peek()) s.chatNotice.value = null;
        s.loadNotice.value = null;
      });
      detach(record);
      if (record.messageId) {
        await loadMessages(record.threadId);
        return regenerateReply(record.messageId);
      }
      return record.retry?.();
    } catch (error) {
      const sentence = firstSentence(chatErrorText(error));
      batch(() => {
        s.loadNotice.value = sentence;
        s.chatNotice.value = sentence;
      });
      return false;
    }
  }

  async function useOtherModel(model) {
    const record = s.activeReply.peek();
    if (!model?.id) return false;
    await chooseModelNow(model.id);
    if (!record) return true;
    if (!record.messageId) {
      detach(record);
      return record.retry?.();
    }
    return retryWithOtherModel(record);
  }

  // An assistant for the chat ("" for none). Unless the chat has its own
  // model or one was picked by hand here, the model follows the assistant's.
  async function chooseAssistant(id) {
    const assistantId = typeof id === "string" ? id : "";
    const threadId = s.openThreadId.peek();
    const thread = threadId ? threads?.knownThread(threadId) : null;
    batch(() => {
      s.selectedAssistantId.value = assistantId;
      if (!thread?.modelRef && !pickedByHand) takeThreadModel(thread);
    });
    if (!threadId) return;
    try {
      const answered = await client.call("chat_thread_update", { id: threadId, assistantId });
      if (answered && answered.id) threads?.patchThread(answered);
    } catch (error) {
      s.chatNotice.value = chatErrorText(error);
    }
  }

  async function chooseModelNow(key) {
    const record = s.activeReply.peek();
    if (record) detach(record);
    await chooseModel(key);
  }

  // ----- background replies and the timing cache -----

  async function watchBackgroundReplies() {
    if (background) return background;
    const channel = client.channel();
    channel.onmessage = (event) => {
      if (!event || !["started", "done", "error"].includes(event.type)) return;
      const open = s.openThreadId.peek();
      if (open && !s.busy.peek()) loadMessages(open);
    };
    background = optionalCommands.chatBackgroundEvents(channel, client.call).then(
      (taken) => { if (!taken) background = null; return taken; },
      () => { background = null; return false; });
    return background;
  }

  // A file to send. It is stored apart from any chat: the chat it goes with
  // is made by the send, so attaching alone never makes one. A file stored
  // for a chat that is no longer open goes again.
  async function attachFile(path) {
    const opened = s.openThreadId.peek();
    try {
      const file = await client.call("chat_attach", opened ? { threadId: opened, path } : { path });
      if (s.openThreadId.peek() !== opened) {
        client.call("chat_attachment_delete", { id: file.id }).catch(() => {});
        return { ok: false, error: null };
      }
      s.composerAttachments.value = [...s.composerAttachments.peek(), file];
      // The engine may have loaded since the meter last said how many pictures go.
      scheduleContextUsage(countedDraft);
      return { ok: true, file };
    } catch (error) {
      return { ok: false, error: attachErrorText(error) };
    }
  }

  // A photo to send (taken or picked): stored like a file, its bytes kept
  // for the proposal made once the message is sent, its text read meanwhile.
  async function attachPhoto(name, bytes) {
    if (!bytes || !bytes.length) {
      s.attachNotice.value = chatText.photoUnopened;
      return { ok: false, error: chatText.photoUnopened };
    }
    const opened = s.openThreadId.peek();
    let file;
    try {
      const args = { name: String(name ?? ""), bytes: Array.from(bytes) };
      file = await client.call("capture_attach_picture", opened ? { threadId: opened, ...args } : args);
    } catch (error) {
      // A picture of a kind this computer cannot read is named as that kind.
      const kind = refusedPictureKind(error);
      const said = limitSentence(error) ?? (kind ? fill(chatSettingsText.composer.kindUnreadable, { kind }) : chatText.photoUnopened);
      s.attachNotice.value = said;
      return { ok: false, error: said };
    }
    if (s.openThreadId.peek() !== opened) {
      client.call("chat_attachment_delete", { id: file.id }).catch(() => {});
      return { ok: false, error: null };
    }
    photos.set(file.id, bytes);
    batch(() => {
      s.composerAttachments.value = [...s.composerAttachments.peek(), file];
      s.photoAddedNotice.value = chatText.photoAdded;
    });
    scheduleContextUsage(countedDraft);
    client.call("capture_read_picture", { bytes: Array.from(bytes) }).then((text) => {
      const read = typeof text === "string" ? text.trim() : "";
      if (!read || !photos.has(file.id)) return;
      const texts = new Map(s.photoTexts.peek());
      texts.set(file.id, read);
      s.photoTexts.value = texts;
    }, (error) => {
      const past = limitSentence(error);
      if (past && photos.has(file.id)) s.attachNotice.value = past;
    });
    return { ok: true, file };
  }

  // The page is read through the consent question, which asks for its address.
  async function addPage() {
    try {
      const page = await client.call("chat_fetch_page", { url: "" });
      if (!page || typeof page.text !== "string") return { ok: false, error: null };
      const known = s.composerPages.peek().filter((p) => p.url !== page.url);
      s.composerPages.value = [...known, { url: String(page.url ?? ""), title: String(page.title ?? ""), text: page.text }];
      return { ok: true };
    } catch (error) {
      if (error?.kind === "consent_declined") return { ok: false, error: null };
      return { ok: false, error: chatErrorText(error) };
    }
  }

  function removePage(url) {
    s.composerPages.value = s.composerPages.peek().filter((p) => p.url !== url);
  }

  function toggleSearchWeb() {
    s.searchWeb.value = !s.searchWeb.peek();
  }

  async function removeAttachment(id) {
    s.composerAttachments.value = s.composerAttachments.peek().filter((a) => a.id !== id);
    photos.delete(id);
    if (s.photoTexts.peek().has(id)) {
      const texts = new Map(s.photoTexts.peek());
      texts.delete(id);
      s.photoTexts.value = texts;
    }
    try {
      await client.call("chat_attachment_delete", { id });
    } catch {
      // a file left unsent is swept with its chat
    }
  }

  function startEditing(id) {
    const m = s.messages.peek().find((x) => x.id === id);
    if (!m || m.role !== "user" || m.id.startsWith("pending-") || s.busy.peek()) return;
    s.editTarget.value = { id, text: m.content };
  }

  function editPreviousQuestion(assistantId) {
    const list = s.messages.peek();
    const at = list.findIndex((m) => m.id === assistantId);
    for (let i = at - 1; i >= 0; i -= 1) if (list[i].role === "user") return startEditing(list[i].id);
  }

  // The question an answer answers: the user message before it.
  function questionOf(assistantId) {
    const list = s.messages.peek();
    const at = list.findIndex((m) => m.id === assistantId);
    for (let i = at - 1; i >= 0; i -= 1) if (list[i].role === "user") return list[i].id;
    return null;
  }

  // The live reply's error card closed and the chat read again, so the
  // refused question is the stored one.
  async function settleRefusal() {
    const record = s.activeReply.peek();
    if (record && record.stream.state.peek().error) detach(record);
    if (s.openThreadId.peek()) await loadMessages(s.openThreadId.peek());
  }

  // A question too long for the model, opened for editing in place.
  async function shortenQuestion(userMessageId) {
    await settleRefusal();
    startEditing(userMessageId);
  }

  // A question too long for the model, its text kept as a text file in the
  // composer, to send with a short question about it.
  async function questionAsFile(userMessageId) {
    await settleRefusal();
    const m = s.messages.peek().find((x) => x.id === userMessageId && x.role === "user");
    if (!m || s.busy.peek()) return false;
    const opened = s.openThreadId.peek();
    let file;
    try {
      file = await client.call("chat_attach_text", { name: chatText.messageFileName, text: m.content });
    } catch (error) {
      s.attachNotice.value = attachErrorText(error);
      return false;
    }
    if (s.openThreadId.peek() !== opened) {
      client.call("chat_attachment_delete", { id: file.id }).catch(() => {});
      return false;
    }
    s.composerAttachments.value = [...s.composerAttachments.peek(), file];
    scheduleContextUsage(countedDraft);
    globalThis.requestAnimationFrame?.(() => globalThis.document?.getElementById("composer-message")?.focus());
    return true;
  }

  function editLastQuestion() {
    const list = s.visibleMessages.peek();
    for (let i = list.length - 1; i >= 0; i -= 1) {
      const m = list[i];
      if (m.role === "user" && !m.id.startsWith("pending-")) {
        startEditing(m.id);
        return s.editTarget.peek()?.id === m.id;
      }
    }
    return false;
  }

  return Object.assign(s, {
    openThread, loadMessages, loadEarlier, sendMessage, sendWhenReady, removeWaiting, regenerateReply, stopThinkingAndAnswer, retryFailed, editMessage,
    stopReply, switchBranch, dismissReplyError, chooseModel, chooseAssistant, loadAnyway, useOtherModel, otherLocalModel,
    refreshModelsAndAssistants, refreshContextUsage, scheduleContextUsage, watchBackgroundReplies, runReply,
    ensureThread, optimisticTurn, threads, attachFile, attachPhoto, compactAndContinue, removeAttachment, addPage, removePage, toggleSearchWeb,
    startEditing, editPreviousQuestion, editLastQuestion, questionOf, shortenQuestion, questionAsFile, cancelEditing: () => { s.editTarget.value = null; },
    replyTiming: (id) => timings.get(id) ?? null,
    onReplyFinished: (fn) => { finishSubscribers.add(fn); return () => finishSubscribers.delete(fn); },
    takeReturnedDraft: () => { const d = s.returnedDraft.peek(); s.returnedDraft.value = null; return d; },
    clearNotices: () => batch(() => { s.chatNotice.value = null; s.fitNotes.value = new Map(); s.memory.clearNotes(); }),
  });
}
