// The tool servers, imported APIs and webhooks as the page knows them: each
// list, whether it was read, the entry being changed and the last error; and
// the small rules of their forms. Tokens go to the app and are never kept.
import { signal, batch } from "@preact/signals";
import { fill } from "../strings/language.js";
import { errorText, notAFileText } from "../ipc/errors.js";

export const NAME_MAX = 60;
export const WEBHOOK_EVENTS = ["reply_finished", "task_finished", "memory_saved"];

// The form's address rule; what else an address needs is the app's to say.
export function addressOk(text) {
  return /^https?:\/\/[^\s/@]+/i.test(String(text ?? "").trim());
}

export function toolCount(tools, t) {
  const n = Array.isArray(tools) ? tools.length : 0;
  return n === 0 ? t.noTools : n === 1 ? t.oneTool : fill(t.manyTools, { n });
}

export function healthWord(health, t) {
  return t.health[health] ?? t.health.unchecked;
}

export function healthTone(health) {
  if (health === "ok") return "ok";
  return ["unreachable", "sign_in_failed", "not_mcp"].includes(health) ? "warn" : "off";
}

// The app gives a picked description's refusal ("api.file") in English: the
// page words it by its kind, and a reason it does not know as a failed read.
const API_FILE_REFUSALS = [
  [/^pick an OpenAPI description saved as a \.json file/, "notJson"],
  [/^the file is larger than /, "tooLarge"],
  [/^That file is not a usable OpenAPI description/, "unusable"],
];

export function apiFileText(error, t) {
  const notAFile = notAFileText(error);
  if (notAFile) return notAFile;
  if (error && typeof error === "object" && error.kind === "invalid_setting" && error.key === "api.file") {
    const reason = typeof error.reason === "string" ? error.reason : "";
    const known = API_FILE_REFUSALS.find(([words]) => words.test(reason));
    return known ? t[known[1]] : t.readFailed;
  }
  return error && typeof error === "object" && typeof error.kind === "string" ? errorText(error) : t.readFailed;
}

export function toolServerError(error, t) {
  const kind = error && typeof error === "object" ? error.kind : null;
  if (kind && t.errors[kind]) return t.errors[kind];
  if (kind === "invalid_setting" || kind === "write_blocked") return errorText(error);
  return t.errors.other;
}

// The path a file picker answered, or null: a list, a blank, or a content
// address give nothing; a file address becomes a plain path.
export function pickedFile(answer) {
  if (typeof answer !== "string" || !answer.trim()) return null;
  if (/^content:/i.test(answer)) return null;
  const m = /^file:\/\/(?:localhost)?(\/.*)$/i.exec(answer);
  if (!m) return /^[a-z][a-z0-9+.-]*:\/\//i.test(answer) ? null : answer;
  try {
    return decodeURIComponent(m[1]);
  } catch {
    return m[1];
  }
}

export function byName(a, b) {
  return String(a.name ?? "").localeCompare(String(b.name ?? "")) || String(a.id).localeCompare(String(b.id));
}

export function operationCount(operations, t) {
  const n = Array.isArray(operations) ? operations.length : 0;
  return n === 1 ? t.oneOperation : fill(t.manyOperations, { n });
}

// "Last delivery: … · Answered 200", "… · No answer", or "Never called".
export function deliveryLine(hook, t, when) {
  if (hook.lastMs == null) return t.never;
  const at = when(hook.lastMs);
  const status = hook.lastStatus;
  if (!status || status === "no_answer") return fill(t.noAnswer, { when: at });
  if (status === "not_public") return fill(t.notPublic, { when: at });
  return fill(t.answered, { when: at, status });
}

// The events a preview shows: the chosen ones in their order, else the reply one.
export function previewEvents(chosen) {
  const list = WEBHOOK_EVENTS.filter((e) => chosen?.[e]);
  return list.length ? list : ["reply_finished"];
}

export function webhookProblem(form, t) {
  if (!String(form.name ?? "").trim()) return t.needName;
  if (!WEBHOOK_EVENTS.some((e) => form.events?.[e])) return t.needEvent;
  return null;
}

// One list of a section: entries, read, unreadable, busy id, error.
function listState() {
  return { items: signal([]), read: signal(false), unreadable: signal(false), busy: signal(null), error: signal(null) };
}

async function runBusy(s, id, run, onError) {
  batch(() => { s.busy.value = id; s.error.value = null; });
  try {
    return await run();
  } catch (e) {
    s.error.value = onError(e);
    return null;
  } finally {
    s.busy.value = null;
  }
}

export function createToolServersStore(client, { texts }) {
  const s = { ...listState(), keychain: signal(true), problem: signal(null) };
  const replace = (view) => { s.items.value = s.items.value.map((x) => (x.id === view.id ? view : x)); };
  const fail = (e) => toolServerError(e, texts());
  let generation = 0;

  s.load = async () => {
    const mine = ++generation;
    try {
      const reply = await client.call("mcp_servers_list", {});
      if (mine !== generation) return;
      batch(() => {
        s.items.value = Array.isArray(reply?.servers) ? reply.servers : [];
        s.keychain.value = reply?.keychain !== false;
        s.unreadable.value = false;
      });
    } catch {
      // A later failed load keeps the list it has.
      if (mine === generation && !s.read.value) s.unreadable.value = true;
    }
    if (mine === generation) s.read.value = true;
  };

  // form: {name, url, token}. Resolves true when added.
  s.add = async (form) => {
    const t = texts();
    const name = String(form.name ?? "").trim();
    const url = String(form.url ?? "").trim();
    const problem = !name ? t.needName : !url ? t.needAddress : !addressOk(url) ? t.badAddress : null;
    s.problem.value = problem;
    if (problem) return false;
    const server = { name, url };
    if (form.token) server.token = form.token;
    const view = await runBusy(s, "add", () => client.call("mcp_server_add", { server }), fail);
    if (!view) return false;
    s.items.value = [...s.items.value.filter((x) => x.id !== view.id), view];
    return true;
  };

  s.remove = (id) => runBusy(s, id, async () => {
    await client.call("mcp_server_remove", { id });
    s.items.value = s.items.value.filter((x) => x.id !== id);
    return true;
  }, fail);

  s.setEnabled = (id, enabled) => runBusy(s, id, async () => {
    replace(await client.call("mcp_server_set_enabled", { id, enabled }));
    return true;
  }, fail);

  s.check = (id) => runBusy(s, id, async () => {
    replace(await client.call("mcp_server_check", { id }));
    return true;
  }, fail);

  return s;
}

// pick(options) opens the app's file picker and answers its path or null.
export function createApisStore(client, { texts, pick }) {
  const s = { ...listState(), maxNameChars: signal(NAME_MAX) };
  let generation = 0;

  s.load = async () => {
    const mine = ++generation;
    try {
      const reply = await client.call("apis_list", {});
      if (mine !== generation) return;
      batch(() => {
        s.items.value = (Array.isArray(reply?.apis) ? reply.apis : []).slice().sort(byName);
        if (Number(reply?.maxNameChars) > 0) s.maxNameChars.value = Number(reply.maxNameChars);
        s.unreadable.value = false;
      });
    } catch {
      if (mine === generation && !s.read.value) s.unreadable.value = true;
    }
    if (mine === generation) s.read.value = true;
  };

  s.importFile = async () => {
    const t = texts();
    let path = null;
    try {
      path = pickedFile(await pick({ title: t.pickTitle, multiple: false, directory: false, filters: [{ name: t.pickFilter, extensions: ["json"] }] }));
    } catch {
      path = null;
    }
    if (!path) return false;
    const view = await runBusy(s, "import", () => client.call("api_import", { path }),
      (e) => apiFileText(e, t));
    if (!view) return false;
    s.items.value = [...s.items.value.filter((x) => x.id !== view.id), view].sort(byName);
    return true;
  };

  s.remove = (id) => runBusy(s, id, async () => {
    await client.call("api_delete", { id });
    s.items.value = s.items.value.filter((x) => x.id !== id);
    return true;
  }, () => texts().removeFailed);

  return s;
}

// The webhooks block's list and form; made per mount.
export function createWebhooksStore(client, { texts }) {
  const s = { items: signal([]), max: signal(20), error: signal(null), problem: signal(null), previews: signal(null), busy: signal(false) };
  const fail = (e) => errorText(e);

  s.load = async () => {
    try {
      const reply = await client.call("webhooks_list");
      batch(() => {
        s.items.value = Array.isArray(reply?.webhooks) ? reply.webhooks : [];
        if (Number(reply?.max) > 0) s.max.value = Number(reply.max);
      });
    } catch {
      // The list stays as it was.
    }
  };

  s.preview = async (events) => {
    s.error.value = null;
    try {
      const shown = [];
      for (const event of previewEvents(events)) shown.push(await client.call("webhooks_preview", { event }));
      s.previews.value = shown;
    } catch (e) {
      s.error.value = fail(e);
    }
  };

  // form: {name, url, events: {event: bool}}. Resolves true when added.
  s.add = async (form) => {
    const problem = webhookProblem(form, texts());
    s.problem.value = problem;
    if (problem) return false;
    batch(() => { s.busy.value = true; s.error.value = null; });
    try {
      const webhook = { name: String(form.name).trim(), url: String(form.url ?? "").trim(), events: WEBHOOK_EVENTS.filter((e) => form.events[e]) };
      await client.call("webhook_add", { webhook });
    } catch (e) {
      s.error.value = fail(e);
      return false;
    } finally {
      s.busy.value = false;
    }
    s.previews.value = null;
    await s.load();
    return true;
  };

  s.remove = async (id) => {
    s.error.value = null;
    try {
      await client.call("webhook_remove", { id });
    } catch (e) {
      s.error.value = fail(e);
      return false;
    }
    await s.load();
    return true;
  };

  return s;
}
