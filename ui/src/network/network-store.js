// The network store: the ledger's summary, the listed entries and their
// filter, the consent preferences, the grants, the receipt and the exports.
// Loads that can overlap carry sequence numbers; saves go one at a time.
import { signal, batch, effect } from "@preact/signals";
import { matchesFilter, applyEvent, receiptFilter, localDate } from "./format.js";
import { sameAnswer as same } from "../ipc/client.js";
import { refusedWhileStarting, errorText } from "../ipc/errors.js";

const PAGE = 50;

export function createNetworkStore(client, { answered = signal(0), texts = () => ({}) } = {}) {
  const today = localDate(client.now());
  const s = {
    summary: signal(null), summaryState: signal("idle"),
    entries: signal([]), listState: signal("idle"), listLoads: signal(0), slow: signal(false), more: signal(false),
    filter: signal({ range: "session", purpose: null, outcome: null }),
    prefs: signal(null), prefsState: signal("idle"),
    grants: signal([]), grantsState: signal("idle"),
    saving: signal(null), savedKey: signal(null), saveError: signal(null),
    removed: signal(null), neverSheet: signal(false), blockSheet: signal(false), selected: signal(null),
    clearOpen: signal(false), clearing: signal(false), clearError: signal(null), clearedAt: signal(null),
    recordsStart: signal(false), liveFailed: signal(false),
    receiptScope: signal("today"), receiptChat: signal(null), includeText: signal(false),
    receipt: signal(null), receiptState: signal("idle"), receiptError: signal(null),
    exporting: signal(false), cloudWarning: signal(null), exportSaved: signal(null), exportFailed: signal(null), exportKind: signal(null),
    day: { from: today, to: today },
  };
  let listSeq = 0;
  let receiptSeq = 0;
  let live = false;
  let subscribed = false;
  let settle = null;

  s.loadSummary = async () => {
    try {
      const summary = await client.call("network_summary", {});
      batch(() => {
        if (!same(s.summary.peek(), summary)) s.summary.value = summary;
        s.summaryState.value = "ready";
        if (s.clearedAt.peek() === null && summary?.clearedAtMs) s.clearedAt.value = summary.clearedAtMs;
      });
    } catch {
      s.summaryState.value = s.summary.peek() ? "ready" : "failed";
    }
  };

  s.loadList = async (quiet = false) => {
    const seq = ++listSeq;
    const f = s.filter.peek();
    const args = { range: f.range, limit: quiet ? Math.min(200, Math.max(PAGE, s.entries.peek().length)) : PAGE };
    if (f.purpose) args.purpose = f.purpose;
    if (f.outcome) args.outcome = f.outcome;
    let slowTimer = null;
    if (!quiet) {
      s.listState.value = "loading";
      s.slow.value = false;
      slowTimer = client.setTimer(() => {
        if (seq === listSeq && s.listState.peek() === "loading") s.slow.value = true;
      }, 200);
    }
    try {
      const list = await client.call("network_list", args);
      if (seq !== listSeq) return;
      const rows = Array.isArray(list) ? list : [];
      batch(() => {
        // The list shown from before is kept when the reply holds the same
        // rows, so they are not drawn a second time.
        if (!same(s.entries.peek(), rows)) s.entries.value = rows;
        s.listState.value = "ready";
        s.more.value = rows.length >= args.limit;
        s.listLoads.value += 1;
      });
    } catch {
      if (seq === listSeq && !quiet) s.listState.value = "failed";
    } finally {
      if (slowTimer !== null) client.clearTimer(slowTimer);
      if (seq === listSeq) s.slow.value = false;
    }
  };

  s.loadMore = async () => {
    const last = s.entries.peek().at(-1);
    if (!last || s.listState.peek() === "loading") return;
    const seq = ++listSeq;
    const f = s.filter.peek();
    const args = { range: f.range, limit: PAGE, before: last.atMs, beforeId: last.id };
    if (f.purpose) args.purpose = f.purpose;
    if (f.outcome) args.outcome = f.outcome;
    try {
      const list = await client.call("network_list", args);
      if (seq !== listSeq) return;
      const rows = Array.isArray(list) ? list : [];
      const known = new Set(s.entries.peek().map((e) => e.id));
      batch(() => {
        s.entries.value = [...s.entries.peek(), ...rows.filter((e) => !known.has(e.id))];
        s.more.value = rows.length >= PAGE;
      });
    } catch {
      if (seq === listSeq) s.listState.value = "failed";
    }
  };

  s.loadPrefs = async () => {
    try {
      const prefs = await client.call("network_prefs_get", {});
      batch(() => {
        if (!same(s.prefs.peek(), prefs)) s.prefs.value = prefs;
        s.prefsState.value = "ready";
      });
    } catch {
      s.prefsState.value = s.prefs.peek() ? "ready" : "failed";
    }
  };

  s.loadGrants = async () => {
    try {
      const grants = await client.call("network_grants", {});
      const list = Array.isArray(grants) ? grants : [];
      batch(() => {
        if (!same(s.grants.peek(), list)) s.grants.value = list;
        s.grantsState.value = "ready";
      });
    } catch {
      s.grantsState.value = s.grants.peek().length ? "ready" : "failed";
    }
  };

  s.setFilter = (change) => {
    batch(() => {
      s.filter.value = { ...s.filter.peek(), ...change };
      s.selected.value = null;
    });
    return s.loadList();
  };

  const flash = (key) => {
    s.savedKey.value = key;
    client.setTimer(() => {
      if (s.savedKey.peek() === key) s.savedKey.value = null;
    }, 2500);
  };

  function saveErrorText(error) {
    const t = texts();
    const kind = error && typeof error === "object" ? error.kind : null;
    if (refusedWhileStarting(error)) return errorText(error);
    if (kind === "write_blocked") return t.writeBlocked;
    if (kind === "network_ledger_unwritable") return t.ledgerUnwritable;
    if (kind === "invalid_setting") return t.chatNeedsYes;
    return t.saveFailed;
  }

  s.savePref = async (key, change) => {
    if (s.saving.peek()) return false;
    batch(() => {
      s.saving.value = key;
      s.saveError.value = null;
    });
    try {
      const prefs = await client.call("network_prefs_set", change);
      batch(() => {
        s.prefs.value = prefs;
        s.prefsState.value = "ready";
      });
      flash(key);
      return true;
    } catch (error) {
      s.saveError.value = { key, message: saveErrorText(error) };
      return false;
    } finally {
      s.saving.value = null;
    }
  };

  s.setMode = async (mode) => {
    const prefs = s.prefs.peek();
    if (mode === "block_all") {
      s.blockSheet.value = true;
      return false;
    }
    if (prefs?.blockAll) {
      if (!(await s.savePref("mode", { blockAll: false }))) return false;
    }
    if (s.prefs.peek()?.consentMode === mode) return true;
    if (mode === "never_ask" && !s.prefs.peek()?.neverAskConfirmed) {
      s.neverSheet.value = true;
      return false;
    }
    return s.savePref("mode", { consentMode: mode });
  };

  s.confirmNeverAsk = async () => {
    s.neverSheet.value = false;
    return s.savePref("mode", { consentMode: "never_ask", neverAskConfirmed: true });
  };

  s.confirmBlockAll = async () => {
    s.blockSheet.value = false;
    return s.savePref("mode", { blockAll: true });
  };

  s.setOverride = (purpose, mode) => s.savePref(`override:${purpose}`, { perPurpose: { purpose, mode: mode ?? null } });
  s.setSwitch = (key, value) => s.savePref(key, { [key]: value });

  s.revoke = async (grant, hostLabel = grant.host) => {
    if (s.saving.peek()) return false;
    const key = `grant:${grant.host}|${grant.purpose}`;
    s.saving.value = key;
    s.saveError.value = null;
    try {
      await client.call("network_grant_revoke", { host: grant.host, purpose: grant.purpose });
      batch(() => {
        s.grants.value = s.grants.peek().filter((g) => !(g.host === grant.host && g.purpose === grant.purpose));
        s.removed.value = hostLabel;
      });
      client.setTimer(() => {
        if (s.removed.peek() === hostLabel) s.removed.value = null;
      }, 2500);
      return true;
    } catch (error) {
      s.saveError.value = { key, message: saveErrorText(error) };
      return false;
    } finally {
      s.saving.value = null;
    }
  };

  s.clearHistory = async () => {
    if (s.clearing.peek()) return false;
    batch(() => {
      s.clearing.value = true;
      s.clearError.value = null;
    });
    try {
      await client.call("network_clear", {});
      batch(() => {
        s.clearOpen.value = false;
        s.selected.value = null;
        s.clearedAt.value = client.now();
      });
      await Promise.all([s.loadSummary(), s.loadList(), s.loadReceipt()]);
      return true;
    } catch {
      s.clearError.value = texts().clearFailed;
      return false;
    } finally {
      s.clearing.value = false;
    }
  };

  s.receiptArgs = () => receiptFilter({
    scope: s.receiptScope.peek(), from: s.day.from, to: s.day.to, chatId: s.receiptChat.peek(), includeText: s.includeText.peek(),
  }, client.now());

  s.loadReceipt = async () => {
    const seq = ++receiptSeq;
    const filter = s.receiptArgs();
    if (!filter) {
      if (s.receiptScope.peek() === "chat") {
        batch(() => {
          s.receipt.value = null;
          s.receiptState.value = "idle";
          s.receiptError.value = null;
        });
      } else {
        batch(() => {
          s.receiptState.value = "failed";
          s.receiptError.value = texts().readFailed;
        });
      }
      return;
    }
    s.receiptState.value = "loading";
    try {
      const receipt = await client.call("network_receipt", { filter });
      if (seq !== receiptSeq) return;
      batch(() => {
        s.receipt.value = receipt;
        s.receiptState.value = "ready";
        s.receiptError.value = null;
      });
    } catch {
      if (seq !== receiptSeq) return;
      batch(() => {
        s.receiptState.value = "failed";
        s.receiptError.value = texts().readFailed;
      });
    }
  };

  // Exports: the app writes the file; the page picks the place and asks
  // first when that place is a synced folder.
  s.exportCsv = async () => {
    if (s.exporting.peek() || s.cloudWarning.peek()) return;
    const t = texts();
    batch(() => {
      s.exportSaved.value = null;
      s.exportFailed.value = null;
      s.exportKind.value = "csv";
    });
    let folder = null;
    try {
      folder = await client.downloadsFolder();
    } catch {
      folder = null;
    }
    if (!folder) {
      s.exportFailed.value = t.csvFailed;
      return;
    }
    const f = s.filter.peek();
    const filter = { range: f.range, includeText: false };
    if (f.purpose) filter.purpose = f.purpose;
    if (f.outcome) filter.outcome = f.outcome;
    await checkThenSave(folder, folder, "csv", filter);
  };

  s.exportPdf = async () => {
    if (s.exporting.peek() || s.cloudWarning.peek()) return;
    const t = texts();
    const filter = s.receiptArgs();
    if (!filter) return;
    batch(() => {
      s.exportSaved.value = null;
      s.exportFailed.value = null;
      s.exportKind.value = "pdf";
    });
    let path;
    try {
      path = await client.saveDialog({ title: t.savePdf, defaultPath: "tolvar-privacy-receipt.pdf", filters: [{ name: "PDF", extensions: ["pdf"] }] });
    } catch {
      s.exportFailed.value = t.saveDialogFailed;
      return;
    }
    if (!path) return;
    const folder = String(path).replace(/\/[^/]*$/, "") || "/";
    await checkThenSave(folder, path, "pdf", filter);
  };

  async function checkThenSave(folder, dest, kind, filter) {
    let synced = false;
    try {
      synced = (await client.call("memory_export_check_cloud_folder", { destination: folder })) === true;
    } catch {
      synced = false;
    }
    if (synced) {
      s.cloudWarning.value = { dest, kind, filter };
      return;
    }
    await save(dest, kind, filter);
  }

  async function save(dest, kind, filter) {
    const t = texts();
    s.exporting.value = true;
    try {
      const reply = await client.call("network_export_save", { dest, kind, filter });
      const path = reply?.savedPath ?? dest;
      s.exportSaved.value = kind === "csv" ? { text: t.csvSaved, path } : { text: t.pdfSaved, path };
    } catch {
      s.exportFailed.value = kind === "csv" ? t.csvFailed : t.pdfFailed;
    } finally {
      s.exporting.value = false;
    }
  }

  s.answerCloudWarning = async (go) => {
    const pending = s.cloudWarning.peek();
    s.cloudWarning.value = null;
    if (go && pending) await save(pending.dest, pending.kind, pending.filter);
  };

  function onEvent(entry) {
    if (!(live || kept) || !entry || entry.id === undefined) return;
    const matches = matchesFilter(entry, s.filter.peek(), s.summary.peek()?.sessionId);
    if (matches === null) {
      s.loadSummary();
      s.loadList(true);
      return;
    }
    s.entries.value = applyEvent(s.entries.peek(), entry, matches);
    if (settle !== null) client.clearTimer(settle);
    settle = client.setTimer(() => {
      settle = null;
      s.loadSummary();
      // The receipt is read only while the screen can show it.
      if (live) s.loadReceipt();
    }, 300);
  }

  // Each answered question may have left a record.
  let lastAnswered = answered.peek();
  effect(() => {
    const n = answered.value;
    if (n === lastAnswered) return;
    lastAnswered = n;
    if (live || kept) {
      s.loadSummary();
      s.loadList(true);
    }
  });

  // Live while anything holds it open, and asked once per opening: the route
  // takes it before the screen draws, the screen again as it draws, and a
  // screen drawn anew holds it before the one it replaces lets go.
  let holders = 0;
  let opening = null;
  let kept = false;

  function subscribe() {
    if (subscribed) return;
    subscribed = true;
    s.liveFailed.value = false;
    const channel = client.eventsChannel();
    channel.onmessage = onEvent;
    Promise.resolve(client.call("network_events", { onEvent: channel })).catch(() => {
      subscribed = false;
      s.liveFailed.value = true;
    });
  }

  // Kept current from the app's start: the record is read once and followed
  // by its events, so the screen opens on the rows that are right already
  // and its own reads on opening draw nothing again.
  s.keep = () => {
    if (kept) return;
    kept = true;
    subscribe();
    s.loadList();
    s.loadSummary();
    s.loadPrefs();
    s.loadGrants();
  };

  s.start = () => {
    holders += 1;
    if (!live) opening = open();
    return opening;
  };

  async function open() {
    s.recordsStart.value = false;
    client.markPrivacySeen?.();
    live = true;
    subscribe();
    // Preferences held already say so in the screen's first drawing.
    firstOpening();
    // A record kept current is drawn as it is and read again once the
    // screen's first frame is painted, as many rows as are shown; the
    // replies would otherwise come in before that frame.
    const held = kept && s.listState.peek() === "ready";
    if (held && client.afterPaint) await new Promise((resolve) => client.afterPaint(resolve));
    // The list first: it is most of what the screen shows.
    await Promise.all([s.loadList(held), s.loadSummary(), s.loadPrefs(), s.loadGrants()]);
    firstOpening();
  }

  // The first opening ever says where the record begins, once.
  function firstOpening() {
    const prefs = s.prefs.peek();
    if (!live || !prefs || prefs.recordsStartSeen !== false || s.recordsStart.peek()) return;
    s.recordsStart.value = true;
    // The answer holds the preferences as now stored, so the next opening
    // does not say it again.
    Promise.resolve(client.call("network_prefs_set", { recordsStartSeen: true })).then((prefs) => {
      if (prefs && typeof prefs === "object") s.prefs.value = prefs;
    }, () => {});
  }

  s.stop = () => {
    holders = Math.max(0, holders - 1);
    if (holders === 0) live = false;
  };

  s.clearNotices = () => {
    batch(() => {
      s.removed.value = null;
      s.clearError.value = null;
      s.receiptError.value = null;
      s.exportFailed.value = null;
    });
  };

  return s;
}
