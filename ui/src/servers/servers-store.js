// The person's own chat servers as the page knows them: the list from the
// app, the action running, test results per server, and the add form's
// checks. Tokens go to the app and are never kept here.
import { signal, batch } from "@preact/signals";
import { fill } from "../strings/language.js";
import { errorText } from "../ipc/errors.js";
import { checkAddress } from "./address-check.js";
import english from "../strings/en/servers.js";

const UNREACHABLE = new Set(["offline", "timeout", "key_rejected", "not_openai_compatible"]);

// The sentence of a test answer.
export function testText(result, t) {
  if (result.ok) {
    const models = Array.isArray(result.models) ? result.models : [];
    if (!models.length) return t.connectedNone;
    if (models.length === 1) return fill(t.connectedOne, { first: models[0] });
    return fill(t.connectedMany, { n: models.length, first: models[0] });
  }
  if (result.reason === "rate_limited") {
    return Number(result.retryAfterSeconds) > 0 ? fill(t.reasons.rate_limited, { n: result.retryAfterSeconds }) : t.reasons.rate_limited_later;
  }
  return t.reasons[result.reason] ?? t.reasons.server_error;
}

export function statusWord(server, test, localOnly, t) {
  if (localOnly || !server.enabled) return t.statusOff;
  if (server.tokenState === "rejected" || test?.unreachable) return t.statusUnreachable;
  // No check this run: the app remembers whether its last check or reply came back.
  if (!test) return server.answered ? t.statusConnected : t.statusUnchecked;
  return t.statusConnected;
}

export function modelCount(server, t) {
  const n = Array.isArray(server.models) ? server.models.length : 0;
  return n === 0 ? t.noModels : n === 1 ? t.oneModel : fill(t.manyModels, { n });
}

// The models field: split at commas and line breaks, blanks and repeats dropped.
export function splitModels(text) {
  const out = [];
  for (const part of String(text ?? "").split(/[,\r\n]+/)) {
    const name = part.trim();
    if (name && !out.includes(name)) out.push(name);
  }
  return out;
}

// The app refuses an address in English words the page also has (the AI
// service hosts are known only there); said again in the page's language.
function refusedAddress(error, device) {
  if (error?.kind !== "invalid_setting" || error.key !== "baseUrl") return null;
  for (const [code, text] of Object.entries(english.problems)) {
    if (fill(text, { thisDevice: "this computer" }) === error.reason || fill(text, { thisDevice: device }) === error.reason) return code;
  }
  return null;
}

export function createServersStore(client, { texts, thisDevice = () => "this computer" } = {}) {
  const s = {
    servers: signal([]), read: signal(false), unreadable: signal(false), error: signal(null),
    running: signal(null), tests: signal({}), problem: signal(null), added: signal(false),
  };
  const replace = (view) => { s.servers.value = s.servers.value.map((p) => (p.id === view.id ? view : p)); };
  const dropTest = (id) => {
    const next = { ...s.tests.value };
    delete next[id];
    s.tests.value = next;
  };

  s.load = async () => {
    try {
      const reply = await client.call("providers_list", {});
      batch(() => {
        s.servers.value = Array.isArray(reply?.providers) ? reply.providers : [];
        s.error.value = null;
        s.unreadable.value = false;
      });
    } catch {
      s.unreadable.value = true;
    }
    s.read.value = true;
  };

  // One action at a time per server; its error becomes the section's error
  // line, an address the app refused the form's problem line.
  async function act(id, run) {
    batch(() => { s.running.value = id; s.error.value = null; });
    try {
      return await run();
    } catch (e) {
      const code = id === "add" ? refusedAddress(e, thisDevice()) : null;
      if (code) s.problem.value = fill(texts().problems[code], { thisDevice: thisDevice() });
      else s.error.value = errorText(e);
      return null;
    } finally {
      s.running.value = null;
    }
  }

  // form: {label, baseUrl, models (text), token}. Resolves true when added.
  s.add = async (form) => {
    const t = texts();
    s.added.value = false;
    const label = String(form.label ?? "").trim();
    const lower = label.toLowerCase();
    let problem = null;
    const checked = checkAddress(form.baseUrl);
    if (!label) problem = t.needName;
    else if (s.servers.value.some((p) => String(p.label).toLowerCase() === lower)) problem = t.sameName;
    else if (!checked.ok) problem = fill(t.problems[checked.problem], { thisDevice: thisDevice() });
    s.problem.value = problem;
    if (problem) return false;
    const provider = { label, baseUrl: checked.url, models: splitModels(form.models) };
    if (form.token) provider.token = form.token;
    const view = await act("add", () => client.call("providers_add", { provider }));
    if (!view) return false;
    batch(() => {
      s.servers.value = [...s.servers.value, view];
      s.added.value = true;
    });
    return true;
  };

  s.remove = (id) => act(id, async () => {
    await client.call("providers_remove", { id });
    batch(() => {
      s.servers.value = s.servers.value.filter((p) => p.id !== id);
      dropTest(id);
    });
    return true;
  });

  s.setEnabled = (id, enabled) => act(id, async () => {
    replace(await client.call("providers_set_enabled", { id, enabled }));
    return true;
  });

  s.setToken = (id, token) => act(id, async () => {
    const view = await client.call("providers_set_token", { id, token });
    batch(() => { replace(view); dropTest(id); });
    return true;
  });

  s.test = (id) => {
    const server = s.servers.value.find((p) => p.id === id);
    if (!server || !server.enabled) return Promise.resolve(null);
    return act(id, async () => {
      const result = await client.call("providers_test", { id });
      const t = texts();
      batch(() => {
        s.tests.value = {
          ...s.tests.value,
          [id]: { ok: !!result.ok, text: testText(result, t), reason: result.reason ?? null,
            wait: result.retryAfterSeconds ?? null, unreachable: !result.ok && UNREACHABLE.has(result.reason) },
        };
        const current = s.servers.value.find((p) => p.id === id);
        if (!current) return;
        if (result.reason === "key_rejected") replace({ ...current, tokenState: "rejected" });
        else if (result.ok) {
          const models = Array.isArray(result.models) && result.models.length ? result.models : current.models;
          replace({ ...current, models, tokenState: current.tokenState === "rejected" ? (current.hasToken ? "saved" : "none") : current.tokenState });
        }
      });
      return result;
    });
  };

  return s;
}
