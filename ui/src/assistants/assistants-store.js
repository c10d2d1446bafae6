// The assistants store, shared by the assistants view: the list from the
// app, the installed models and tools for the editor's choices, the one
// draft being edited with its checks, and the move waiting behind the
// unsaved-changes question; the preview is the app's own answer for the
// draft, so it shows the whole system prompt a chat sends.
import { signal, computed, batch, effect } from "@preact/signals";
import { errorText } from "../ipc/errors.js";
import { emptyDraft, draftFrom, assistantFrom, validateDraft, previewPrompt } from "./assistant-rules.js";

export function createAssistantsStore(client, { texts, previewDelay = 300 }) {
  const s = {
    list: signal([]), state: signal("idle"), error: signal(null), models: signal([]), servers: signal([]),
    tools: signal([]), draft: signal(null), saving: signal(false), editorError: signal(null), pending: signal(null),
  };
  const baseline = signal("");
  let loadSeq = 0;
  let toolsAsked = null;

  s.errors = computed(() => (s.draft.value ? validateDraft(s.draft.value, texts()) : {}));
  s.dirty = computed(() => s.draft.value !== null && JSON.stringify(s.draft.value) !== baseline.value);

  // Asked a moment after the person stops typing; a late answer for an
  // older draft is dropped. Until the first answer, or when the app cannot
  // answer, the draft's own prompt stands in.
  const sent = signal(null);
  const fills = signal(null);
  const previewKey = computed(() => {
    const d = s.draft.value;
    return d ? JSON.stringify([d.id, d.systemPrompt, d.memory, d.builtIn, assistantFrom(d).modelRef]) : null;
  });
  let previewTimer = null;
  let previewSeq = 0;
  effect(() => {
    const key = previewKey.value;
    clearTimeout(previewTimer);
    const seq = ++previewSeq;
    if (key === null) return;
    // The draft's own model sets the style, as a chat with it would run.
    const [id, systemPrompt, memory, builtIn, modelRef] = JSON.parse(key);
    previewTimer = setTimeout(async () => {
      try {
        // The instructions counted as the chat's meter counts them, by the
        // engine against what a turn may take of its window (the window less
        // the answer's room, where the core gives it): filling that leaves no
        // room for a question.
        const counted = systemPrompt.trim() === "" ? Promise.resolve(null)
          : Promise.resolve(client.call("chat_context_usage", { draft: systemPrompt })).catch(() => null);
        const text = await client.call("assistants_preview", { systemPrompt, memory, builtIn, modelRef });
        if (seq === previewSeq) sent.value = { id, text: typeof text === "string" ? text : "" };
        const usage = await counted;
        const room = usage?.budget > 0 ? usage.budget : usage?.limit;
        if (seq === previewSeq) fills.value = { id, past: !!usage && room > 0 && usage.used >= room };
      } catch {
        if (seq === previewSeq) sent.value = null;
      }
    }, previewDelay);
  });
  s.pastWindow = computed(() => {
    const d = s.draft.value;
    return !!d && !!fills.value && fills.value.id === d.id && fills.value.past;
  });
  s.preview = computed(() => {
    const d = s.draft.value;
    if (!d) return null;
    const answer = sent.value;
    return previewPrompt(answer && answer.id === d.id ? answer.text : d.systemPrompt, d.memory, texts());
  });

  const open = (draft) => batch(() => {
    s.draft.value = draft;
    baseline.value = draft === null ? "" : JSON.stringify(draft);
    s.editorError.value = null;
  });

  s.load = async () => {
    const seq = ++loadSeq;
    s.state.value = "loading";
    try {
      const list = await client.call("assistants_list", {});
      if (seq !== loadSeq) return;
      batch(() => {
        s.list.value = Array.isArray(list) ? list : [];
        s.state.value = "ready";
        s.error.value = null;
      });
    } catch (e) {
      if (seq !== loadSeq) return;
      batch(() => {
        s.state.value = "failed";
        s.error.value = errorText(e);
      });
      return;
    }
    try {
      const models = await client.call("models_installed", {});
      if (seq === loadSeq) s.models.value = Array.isArray(models) ? models : [];
    } catch {
      if (seq === loadSeq) s.models.value = [];
    }
  };

  s.loadServers = async () => {
    try {
      const reply = await client.call("providers_list", {});
      s.servers.value = Array.isArray(reply?.providers) ? reply.providers : [];
    } catch {
      s.servers.value = [];
    }
  };

  s.loadTools = () => {
    if (!toolsAsked) {
      toolsAsked = client.call("tools_list", {}).then(
        (list) => { s.tools.value = Array.isArray(list) ? list : []; },
        () => { s.tools.value = []; toolsAsked = null; },
      );
    }
    return toolsAsked;
  };

  // A new draft allows every listed tool; a list still on its way fills the
  // draft when it comes, unless the person has changed it meanwhile.
  s.startNew = () => {
    const draft = { ...emptyDraft(), toolsAllowed: s.tools.value.map((t) => t.name) };
    open(draft);
    if (s.tools.value.length === 0) {
      s.loadTools().then(() => {
        if (s.draft.value !== draft) return;
        open({ ...draft, toolsAllowed: s.tools.value.map((t) => t.name) });
      });
    }
  };

  s.edit = (id) => {
    const found = s.list.value.find((a) => a.id === id);
    if (found) open(draftFrom(found));
  };

  s.patch = (fields) => {
    if (s.draft.value) s.draft.value = { ...s.draft.value, ...fields };
  };

  s.close = () => open(null);

  // Runs the move now, or holds it until the person answers the question.
  s.guard = (move) => {
    if (s.dirty.value) s.pending.value = move;
    else move();
  };
  s.keepEditing = () => { s.pending.value = null; };
  s.discard = () => {
    const move = s.pending.value;
    s.pending.value = null;
    open(null);
    if (move) move();
  };

  s.save = async () => {
    const draft = s.draft.value;
    if (!draft || s.saving.value || Object.keys(validateDraft(draft, texts())).length > 0) return false;
    s.saving.value = true;
    s.editorError.value = null;
    try {
      const saved = await client.call("assistants_save", { assistant: assistantFrom(draft) });
      batch(() => {
        const at = s.list.value.findIndex((a) => a.id === saved.id);
        s.list.value = at >= 0 ? s.list.value.map((a, i) => (i === at ? saved : a)) : [...s.list.value, saved];
        if (s.draft.value === draft) open(draftFrom(saved));
      });
      return true;
    } catch (e) {
      s.editorError.value = errorText(e);
      return false;
    } finally {
      s.saving.value = false;
    }
  };

  s.remove = async (id) => {
    const target = s.list.value.find((a) => a.id === id);
    if (target?.builtIn) {
      s.editorError.value = texts().builtInProtected;
      return false;
    }
    try {
      await client.call("assistants_delete", { id });
      batch(() => {
        s.list.value = s.list.value.filter((a) => a.id !== id);
        if (s.draft.value?.id === id) open(null);
      });
      return true;
    } catch (e) {
      s.editorError.value = errorText(e);
      return false;
    }
  };

  return s;
}
