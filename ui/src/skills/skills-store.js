// The skills panel's store: the app's list with its limits, the one form
// open at a time, and the row being saved or deleted. The app checks every
// draft; its refusal's reason is what the person reads.
import { signal, computed, batch } from "@preact/signals";

const byName = (a, b) => a.name.localeCompare(b.name) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);

// A refusal's own reason, else the panel's sentence for what failed.
export function reasonOf(error, fallback) {
  if (typeof error === "string" && error.trim() !== "") return error;
  const reason = error && typeof error === "object" ? error.reason ?? error.message : null;
  return typeof reason === "string" && reason.trim() !== "" ? reason : fallback;
}

// "task_note_add" reads "Task note add" when the tool has no title.
export function toolLabel(tool, name) {
  if (tool && typeof tool.title === "string" && tool.title.trim() !== "") return tool.title;
  const spaced = String(name).replace(/[_-]/g, " ");
  return spaced.charAt(0).toUpperCase() + spaced.slice(1);
}

export function skillMeta(skill, assistants, tools) {
  const owner = assistants.find((a) => a.id === skill.assistantId);
  const titles = (skill.tools ?? []).map((name) => toolLabel(tools.find((t) => t.name === name), name));
  return [owner ? owner.name : skill.assistantId, ...(titles.length ? [titles.join(", ")] : [])].join(" · ");
}

export function createSkillsStore(client, { texts }) {
  const s = {
    skills: signal([]), limit: signal(40), maxInstructionsChars: signal(8000), state: signal("idle"), loadedOnce: signal(false),
    error: signal(null), form: signal(null), saving: signal(false), busyId: signal(null),
  };
  let loadSeq = 0;
  s.atLimit = computed(() => s.skills.value.length >= s.limit.value);
  s.canSave = computed(() => {
    const f = s.form.value;
    if (!f || s.saving.value) return false;
    if (f.id === null && s.atLimit.value) return false;
    return f.name.trim() !== "" && f.assistantId !== "";
  });

  s.load = async () => {
    const seq = ++loadSeq;
    s.state.value = "loading";
    try {
      const reply = await client.call("skills_list", {});
      if (seq !== loadSeq) return;
      batch(() => {
        s.skills.value = Array.isArray(reply?.skills) ? [...reply.skills].sort(byName) : [];
        if (Number.isInteger(reply?.limit)) s.limit.value = reply.limit;
        if (Number.isInteger(reply?.maxInstructionsChars)) s.maxInstructionsChars.value = reply.maxInstructionsChars;
        s.state.value = "ready";
        s.loadedOnce.value = true;
        s.error.value = null;
      });
    } catch (e) {
      if (seq !== loadSeq) return;
      batch(() => {
        s.state.value = "failed";
        s.error.value = s.loadedOnce.peek() ? reasonOf(e, texts().loadFailed) : null;
      });
    }
  };

  s.startNew = (assistants) => {
    if (s.form.peek()) return;
    s.error.value = null;
    s.form.value = { id: null, assistantId: assistants[0]?.id ?? "", name: "", instructions: "", tools: [] };
  };
  s.edit = (id) => {
    const found = s.skills.peek().find((x) => x.id === id);
    if (!found) return;
    s.error.value = null;
    s.form.value = { id, assistantId: found.assistantId, name: found.name, instructions: found.instructions, tools: [...(found.tools ?? [])] };
  };
  s.patch = (fields) => {
    if (s.form.peek()) s.form.value = { ...s.form.peek(), ...fields };
  };
  s.flipTool = (name, on) => {
    const f = s.form.peek();
    if (!f) return;
    s.patch({ tools: on ? (f.tools.includes(name) ? f.tools : [...f.tools, name]) : f.tools.filter((n) => n !== name) });
  };
  s.cancel = () => batch(() => { s.form.value = null; s.error.value = null; });

  s.save = async () => {
    const f = s.form.peek();
    if (!f || !s.canSave.peek()) return false;
    batch(() => { s.saving.value = true; s.busyId.value = f.id; s.error.value = null; });
    try {
      const saved = await client.call("skills_save", {
        id: f.id, draft: { assistantId: f.assistantId, name: f.name.trim(), instructions: f.instructions, tools: f.tools },
      });
      batch(() => {
        const rest = s.skills.peek().filter((x) => x.id !== saved.id);
        s.skills.value = [...rest, saved].sort(byName);
        if (s.form.peek() === f) s.form.value = null;
      });
      return true;
    } catch (e) {
      s.error.value = reasonOf(e, texts().saveFailed);
      return false;
    } finally {
      batch(() => { s.saving.value = false; s.busyId.value = null; });
    }
  };

  s.remove = async (id) => {
    batch(() => { s.busyId.value = id; s.error.value = null; });
    try {
      await client.call("skills_delete", { id });
      batch(() => {
        s.skills.value = s.skills.peek().filter((x) => x.id !== id);
        if (s.form.peek()?.id === id) s.form.value = null;
      });
      return true;
    } catch (e) {
      s.error.value = reasonOf(e, texts().deleteFailed);
      return false;
    } finally {
      s.busyId.value = null;
    }
  };

  return s;
}
