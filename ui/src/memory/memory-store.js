// The memory store: the list with its search, filters, counts and pages,
// selection and bulk forget, forgetting a brought source, History, the
// detail with its correction, consequences and forget, the review queue
// and the remember sheet. Overlapping loads carry generation numbers and
// only the newest answer is applied.
import { signal, computed, batch } from "@preact/signals";
import { fill } from "../strings/language.js";
import {
  PAGE_SIZE, EVENT_PAGE_SIZE, SEARCH_DEBOUNCE_MS, filterArgs, cutToCodePoints, codePoints, validMemoryText, canSaveCorrection,
  acceptMemoryLink, isMicTest, localDate, proofLines, decisionText, MAX_MEMORY_TEXT,
} from "./memory-rules.js";

const DEFAULT_FILTERS = { kindFilter: null, sourceFilter: null, dateRange: "any", privateOnly: false, broughtFrom: null };

export function createMemoryStore(client, {
  errorText = (e) => (typeof e === "string" ? e : e?.kind ?? "error"),
  texts = () => ({}),
  uuid = () => crypto.randomUUID(),
  panel = { open: () => {}, close: () => {} },
  focus = () => {},
} = {}) {
  const s = {
    memoryTab: signal("overview"), segmentBefore: signal("overview"),
    overview: signal(null), items: signal([]), query: signal(""),
    kindFilter: signal(null), sourceFilter: signal(null), dateRange: signal("any"), privateOnly: signal(false), broughtFrom: signal(null),
    sources: signal([]), filterCounts: signal(null), filtersOpen: signal(false),
    selectMode: signal(false), selectedIds: signal([]), bulkForgetting: signal(false), bulkConfirm: signal(false),
    openRowMenuId: signal(null),
    hasMore: signal(false), listLoads: signal(0), listLoaded: signal(false), loadingMore: signal(false), listBusy: signal(false), homeError: signal(null),
    readiness: signal("ready"),
    proof: signal(null), sourceForgetter: signal({ state: "closed" }),
    eventFilter: signal("all"), events: signal([]), eventsLoaded: signal(false), eventsError: signal(null),
    eventsHasMore: signal(false), eventsLoadingMore: signal(false), proofOpen: signal(null),
    detail: signal({ state: "closed" }), corrector: signal({ state: "closed" }), forgetter: signal({ state: "closed" }),
    consequences: signal({ state: "closed" }), savingUse: signal(false), useError: signal(null),
    review: signal([]), reviewError: signal(null),
    sheet: signal({ state: "closed" }), smallTalk: signal(false),
    PAGE_SIZE, SEARCH_DEBOUNCE_MS, MAX_MEMORY_TEXT,
  };
  s.modelReady = computed(() => s.readiness.value === "ready");
  s.modelChecking = computed(() => s.readiness.value === "loading");
  s.anyFilter = computed(() => !!(s.kindFilter.value || s.sourceFilter.value || s.dateRange.value !== "any"));
  s.isEmpty = computed(() => s.listLoaded.value && s.items.value.length === 0 && (s.overview.value?.memories ?? 0) === 0
    && !s.query.value.trim() && !s.anyFilter.value && !s.privateOnly.value && !s.broughtFrom.value
    && s.sourceForgetter.value.state === "closed" && !s.homeError.value);

  let listGen = 0;
  let detailGen = 0;
  let eventsGen = 0;
  let sourceGen = 0;
  let reviewGen = 0;
  let readyGen = 0;
  let sheetGen = 0;
  let searchTimer = null;
  let watching = false;
  const now = () => (client.now ? client.now() : Date.now());
  const call = (cmd, args = {}) => client.call(cmd, args);
  const filters = () => filterArgs({
    query: s.query.peek(), kindFilter: s.kindFilter.peek(), sourceFilter: s.sourceFilter.peek(), dateRange: s.dateRange.peek(),
    privateOnly: s.privateOnly.peek(), broughtFrom: s.broughtFrom.peek(),
  }, now());

  // The list and its counts.
  s.loadList = async () => {
    const gen = ++listGen;
    s.listBusy.value = true;
    const args = filters();
    // The rows are asked first: they are what the screen is waiting for.
    const listed = call("memory_list", { ...args, limit: PAGE_SIZE });
    call("memory_filter_counts", args).then((c) => { if (gen === listGen) s.filterCounts.value = c ?? null; },
      () => { if (gen === listGen) s.filterCounts.value = null; });
    try {
      const rows = await listed;
      if (gen !== listGen) return;
      batch(() => {
        s.items.value = Array.isArray(rows) ? rows : [];
        s.hasMore.value = s.items.peek().length === PAGE_SIZE;
        s.homeError.value = null;
        s.listLoads.value += 1;
      });
    } catch (e) {
      if (gen === listGen) s.homeError.value = errorText(e);
    } finally {
      if (gen === listGen) batch(() => { s.listLoaded.value = true; s.listBusy.value = false; });
    }
  };

  // The cursor is the last row's time and id, so rows of its millisecond
  // that did not fit the page are not skipped.
  s.loadMore = async () => {
    const last = s.items.peek().at(-1);
    if (!last || s.loadingMore.peek() || !s.hasMore.peek()) return;
    const gen = listGen;
    s.loadingMore.value = true;
    try {
      const rows = await call("memory_list", { ...filters(), before: last.createdAt, beforeId: last.memoryId, limit: PAGE_SIZE });
      if (gen !== listGen) return;
      const page = Array.isArray(rows) ? rows : [];
      const known = new Set(s.items.peek().map((r) => r.memoryId));
      batch(() => {
        s.items.value = [...s.items.peek(), ...page.filter((r) => !known.has(r.memoryId))];
        s.hasMore.value = page.length === PAGE_SIZE;
      });
    } catch (e) {
      if (gen === listGen) s.homeError.value = errorText(e);
    } finally {
      s.loadingMore.value = false;
    }
  };

  s.scheduleSearch = () => {
    if (searchTimer !== null) client.clearTimer(searchTimer);
    searchTimer = client.setTimer(() => {
      searchTimer = null;
      s.loadList();
    }, SEARCH_DEBOUNCE_MS);
  };
  s.setQuery = (text) => {
    s.query.value = text;
    s.scheduleSearch();
  };

  const setFilter = (sig, value, isDefault, cancelsSource) => {
    if (sig.peek() === value) return false;
    batch(() => {
      sig.value = value;
      if (!isDefault) s.filtersOpen.value = true;
      if (cancelsSource && s.sourceForgetter.peek().state !== "working") {
        sourceGen += 1;
        s.sourceForgetter.value = { state: "closed" };
      }
    });
    s.loadList();
    return true;
  };
  s.setKindFilter = (v) => setFilter(s.kindFilter, v, v === null, false);
  s.setSourceFilter = (v) => setFilter(s.sourceFilter, v, v === null, false);
  s.setDateRange = (v) => setFilter(s.dateRange, v, v === "any", false);
  s.setPrivateFilter = (v) => setFilter(s.privateOnly, !!v, !v, true);
  s.setBroughtFrom = (v) => setFilter(s.broughtFrom, v, v === null, true);

  s.clearFilters = () => {
    const any = s.kindFilter.peek() || s.sourceFilter.peek() || s.dateRange.peek() !== "any" || s.privateOnly.peek() || s.broughtFrom.peek();
    batch(() => {
      s.kindFilter.value = DEFAULT_FILTERS.kindFilter;
      s.sourceFilter.value = DEFAULT_FILTERS.sourceFilter;
      s.dateRange.value = DEFAULT_FILTERS.dateRange;
      s.privateOnly.value = false;
      s.broughtFrom.value = null;
      sourceGen += 1;
      s.sourceForgetter.value = { state: "closed" };
    });
    if (any) s.loadList();
  };
  // "All": no kind, no brought-from, not private-only.
  s.showAll = () => {
    const any = s.kindFilter.peek() || s.privateOnly.peek() || s.broughtFrom.peek();
    batch(() => {
      s.kindFilter.value = null;
      s.privateOnly.value = false;
      s.broughtFrom.value = null;
    });
    if (any) s.loadList();
  };

  // Model readiness: the state, else a ready system model.
  s.readModelReady = async () => {
    const gen = ++readyGen;
    const state = await call("model_state", {}).catch(() => null);
    let result;
    if (state === "ready" || state?.state === "ready") result = "ready";
    else {
      const installed = await call("models_installed", {}).catch(() => []);
      const system = (Array.isArray(installed) ? installed : []).some((m) => m?.source === "system" && m?.systemAvailability === "ready");
      result = system ? "ready" : state === "loading" || state?.state === "loading" ? "loading" : "not_ready";
    }
    if (gen === readyGen) s.readiness.value = result;
  };
  const startWatch = () => {
    if (watching || !client.modelCheckChannel) return;
    watching = true;
    const channel = client.modelCheckChannel();
    channel.onmessage = () => s.readModelReady();
    call("model_check_events", { onEvent: channel }).catch(() => {});
    if (client.engineReady) client.engineReady(() => s.readModelReady());
  };

  s.loadSources = async () => {
    try {
      const list = await call("memory_brought_sources", {});
      s.sources.value = Array.isArray(list) ? list : [];
      const from = s.broughtFrom.peek();
      if (from && !s.sources.peek().some((x) => x.app === from)) {
        s.broughtFrom.value = null;
        s.loadList();
      }
    } catch { /* keeps the sources it had */ }
  };

  s.loadOverview = async () => {
    try {
      s.overview.value = await call("memory_overview", {});
    } catch (e) {
      s.homeError.value = errorText(e);
    }
  };

  s.loadHome = async () => {
    startWatch();
    const tab = s.memoryTab.peek();
    if (tab === "ledger") s.loadEvents();
    if (tab !== "overview" && tab !== "ledger" && client.loadTab) client.loadTab(tab);
    await Promise.allSettled([s.loadList(), s.loadOverview(), s.readModelReady(), s.loadSources(), s.loadReview()]);
  };

  s.selectTab = (tab) => {
    if (tab === s.memoryTab.peek()) return;
    if (client.clearFocusedCommitment) client.clearFocusedCommitment();
    s.memoryTab.value = tab;
    s.closeDetail();
    if (tab === "ledger") s.loadEvents();
    else if (tab !== "overview" && client.loadTab) client.loadTab(tab);
  };

  s.openHeaderPage = (page) => {
    const tab = s.memoryTab.peek();
    if (page === tab) {
      s.selectTab(s.segmentBefore.peek());
      return;
    }
    if (tab !== "ledger" && tab !== "people") s.segmentBefore.value = tab;
    s.selectTab(page);
  };

  // Selection and bulk forget.
  s.toggleSelectMode = () => batch(() => {
    s.selectMode.value = !s.selectMode.peek();
    s.selectedIds.value = [];
    s.bulkConfirm.value = false;
    s.openRowMenuId.value = null;
  });
  s.toggleSelectedMemory = (id) => {
    const ids = s.selectedIds.peek();
    s.selectedIds.value = ids.includes(id) ? ids.filter((x) => x !== id) : [...ids, id];
  };
  s.toggleSelectAllVisible = () => {
    const rows = s.items.peek();
    if (!rows.length) return;
    const ids = s.selectedIds.peek();
    const all = rows.every((r) => ids.includes(r.memoryId));
    s.selectedIds.value = all ? [] : rows.map((r) => r.memoryId);
  };
  s.forgetSelectedMemories = async () => {
    if (!s.selectedIds.peek().length || s.bulkForgetting.peek()) return;
    s.homeError.value = null;
    s.bulkForgetting.value = true;
    let forgot = 0;
    let failed = null;
    for (const id of [...s.selectedIds.peek()]) {
      try {
        await call("memory_forget", { entityKind: "memory", entityId: id });
        forgot += 1;
        s.selectedIds.value = s.selectedIds.peek().filter((x) => x !== id);
      } catch (e) {
        failed = errorText(e);
        break;
      }
    }
    batch(() => {
      s.bulkForgetting.value = false;
      if (!failed) {
        s.selectedIds.value = [];
        s.selectMode.value = false;
      }
    });
    if (forgot > 0) await Promise.allSettled([s.loadOverview(), s.loadList()]);
    // After the reload, which would clear it, so the failure stays in view.
    if (failed) s.homeError.value = failed;
  };

  s.toggleMemoryPrivateById = async (id, useInAnswers) => {
    s.openRowMenuId.value = null;
    try {
      const answer = await call("memory_set_use_in_answers", { memoryId: id, useInAnswers });
      applyUse(id, typeof answer?.use_in_answers === "boolean" ? answer.use_in_answers : useInAnswers);
    } catch (e) {
      s.homeError.value = errorText(e);
    }
  };
  const applyUse = (id, use) => {
    batch(() => {
      s.items.value = s.items.peek().map((r) => (r.memoryId === id ? { ...r, useInAnswers: use } : r));
      const d = s.detail.peek();
      if (d.state === "ready" && d.memoryId === id) s.detail.value = { ...d, detail: { ...d.detail, use_in_answers: use } };
    });
    if (s.privateOnly.peek()) s.loadList();
  };

  // Forgetting every memory brought from one app.
  const countFor = (list, app) => (list.find((x) => x.app === app)?.memoryIds ?? []).length;
  s.startForgetSource = async (app, label) => {
    if (s.sourceForgetter.peek().state === "working") return;
    const gen = ++sourceGen;
    s.sourceForgetter.value = { state: "loading", app, label };
    try {
      const list = await call("memory_brought_sources", {});
      if (Array.isArray(list)) s.sources.value = list;
    } catch { /* keeps the sources it had */ }
    if (gen !== sourceGen) return;
    s.sourceForgetter.value = { state: "confirm", app, label, count: countFor(s.sources.peek(), app), error: null };
  };
  s.cancelForgetSource = () => {
    if (s.sourceForgetter.peek().state === "working") return;
    sourceGen += 1;
    s.sourceForgetter.value = { state: "closed" };
  };
  s.forgetSource = async () => {
    const f = s.sourceForgetter.peek();
    if (f.state === "working" || f.state === "closed") return;
    const { app, label } = f;
    const r = f.count ?? countFor(s.sources.peek(), app);
    const gen = ++sourceGen;
    s.sourceForgetter.value = { state: "working", app, label, count: r };
    const t = texts();
    const removedLine = (n) => fill(n === 1 ? t.sourceRemovedOne : t.sourceRemovedMany, { n, app: label });
    try {
      await call("memory_forget_source", { source: app });
      batch(() => {
        s.sourceForgetter.value = { state: "closed" };
        s.proof.value = { memoryId: null, at: now(), lines: [removedLine(r)] };
        s.broughtFrom.value = null;
      });
    } catch {
      let c;
      try {
        const list = await call("memory_brought_sources", {});
        s.sources.value = Array.isArray(list) ? list : [];
        c = countFor(s.sources.peek(), app);
      } catch {
        c = r;
      }
      if (gen === sourceGen) {
        batch(() => {
          if (c >= r) s.sourceForgetter.value = { state: "confirm", app, label, count: r, error: "forget_failed" };
          else {
            s.proof.value = { memoryId: null, at: now(), lines: [removedLine(r - c)] };
            if (c > 0) s.sourceForgetter.value = { state: "confirm", app, label, count: c, error: null };
            else {
              s.sourceForgetter.value = { state: "closed" };
              s.broughtFrom.value = null;
            }
          }
        });
      }
    }
    await s.loadHome();
  };
  s.dismissProof = () => { s.proof.value = null; };

  // History.
  s.loadEvents = async () => {
    const gen = ++eventsGen;
    s.eventsLoaded.value = false;
    const filter = s.eventFilter.peek();
    try {
      const list = await call("ledger_events", { ...(filter === "all" ? {} : { filter }), limit: EVENT_PAGE_SIZE });
      if (gen !== eventsGen) return;
      batch(() => {
        s.events.value = Array.isArray(list) ? list : [];
        s.eventsHasMore.value = s.events.peek().length === EVENT_PAGE_SIZE;
        s.eventsError.value = null;
      });
    } catch (e) {
      if (gen !== eventsGen) return;
      batch(() => {
        s.events.value = [];
        s.eventsError.value = errorText(e);
      });
    }
    if (gen === eventsGen) s.eventsLoaded.value = true;
  };
  s.loadMoreEvents = async () => {
    const last = s.events.peek().at(-1);
    if (!last || s.eventsLoadingMore.peek()) return;
    const gen = eventsGen;
    const filter = s.eventFilter.peek();
    s.eventsLoadingMore.value = true;
    try {
      const list = await call("ledger_events", { ...(filter === "all" ? {} : { filter }), before: last.at, beforeId: last.id, limit: EVENT_PAGE_SIZE });
      if (gen !== eventsGen) return;
      const page = Array.isArray(list) ? list : [];
      const known = new Set(s.events.peek().map((e) => e.id));
      batch(() => {
        s.events.value = [...s.events.peek(), ...page.filter((e) => !known.has(e.id))];
        s.eventsHasMore.value = page.length === EVENT_PAGE_SIZE;
      });
    } catch (e) {
      if (gen === eventsGen) s.eventsError.value = errorText(e);
    } finally {
      s.eventsLoadingMore.value = false;
    }
  };
  s.setEventFilter = (f) => {
    if (f === s.eventFilter.peek()) return;
    s.eventFilter.value = f;
    s.loadEvents();
  };
  s.toggleProof = (id) => { s.proofOpen.value = s.proofOpen.peek() === id ? null : id; };

  // The detail of one memory.
  s.openMemory = async (id, then = null) => {
    const gen = ++detailGen;
    batch(() => {
      s.useError.value = null;
      s.consequences.value = { state: "closed" };
      s.corrector.value = { state: "closed" };
      s.forgetter.value = { state: "closed" };
      s.detail.value = { state: "loading", memoryId: id };
    });
    panel.open();
    try {
      const detail = await call("memory_open_detail", { memoryId: id });
      if (gen !== detailGen) return;
      const versionId = detail?.version?.memory_id ?? id;
      const history = await call("memory_history", { memoryId: versionId });
      if (gen !== detailGen) return;
      const usage = await call("memory_usage", { memoryId: versionId }).catch(() => null);
      if (gen !== detailGen) return;
      s.detail.value = { state: "ready", memoryId: id, detail, history: Array.isArray(history) ? history : [], usage };
      if (then === "correct") s.startCorrect();
      else if (then === "forget") s.startForget();
    } catch (e) {
      if (gen !== detailGen) return;
      s.detail.value = e?.kind === "unknown_memory" ? { state: "gone", memoryId: id } : { state: "error", memoryId: id, message: errorText(e) };
    }
  };
  s.closeDetail = () => {
    detailGen += 1;
    const wasOpen = s.detail.peek().state !== "closed";
    batch(() => {
      s.useError.value = null;
      s.consequences.value = { state: "closed" };
      s.corrector.value = { state: "closed" };
      s.forgetter.value = { state: "closed" };
      s.detail.value = { state: "closed" };
    });
    if (wasOpen) panel.close();
  };
  const readyDetail = () => {
    const d = s.detail.peek();
    return d.state === "ready" ? d : null;
  };

  s.setUseInAnswers = async (on) => {
    const d = readyDetail();
    if (!d || s.savingUse.peek()) return;
    s.savingUse.value = true;
    try {
      const answer = await call("memory_set_use_in_answers", { memoryId: d.memoryId, useInAnswers: on });
      applyUse(d.memoryId, typeof answer?.use_in_answers === "boolean" ? answer.use_in_answers : on);
    } catch (e) {
      if (s.detail.peek().memoryId === d.memoryId) s.useError.value = errorText(e);
    } finally {
      s.savingUse.value = false;
    }
  };

  // Correction and what relies on it.
  s.startCorrect = () => {
    const d = readyDetail();
    if (!d) return;
    batch(() => {
      s.forgetter.value = { state: "closed" };
      s.consequences.value = { state: "closed" };
      s.corrector.value = { state: "editing", memoryId: d.memoryId, text: d.detail.version?.content ?? "", saving: false, error: null };
    });
  };
  s.setCorrectText = (text) => {
    const c = s.corrector.peek();
    if (c.state !== "editing" || c.saving) return;
    s.corrector.value = { ...c, text: cutToCodePoints(text) };
  };
  s.cancelCorrect = () => { s.corrector.value = { state: "closed" }; };
  s.canSaveCorrection = canSaveCorrection;
  s.saveCorrect = async () => {
    const c = s.corrector.peek();
    const d = readyDetail();
    if (c.state !== "editing" || c.saving || !d || d.memoryId !== c.memoryId) return;
    if (!canSaveCorrection(c.text, d.detail.version?.content)) return;
    s.corrector.value = { ...c, saving: true, error: null };
    try {
      const versionId = await call("memory_correct", {
        memoryId: c.memoryId, content: c.text.trim(), kind: d.detail.version?.kind, effectiveFrom: new Date(now()).toISOString(),
        reason: null, requestId: uuid(),
      });
      s.corrector.value = { state: "closed" };
      s.loadHome();
      await s.openMemory(c.memoryId);
      await s.startConsequences(c.memoryId, versionId);
    } catch (e) {
      const cur = s.corrector.peek();
      if (cur.state === "editing" && cur.memoryId === c.memoryId) s.corrector.value = { ...cur, saving: false, error: errorText(e) };
    }
  };

  const stillFor = (id) => s.detail.peek().memoryId === id;
  s.startConsequences = async (memoryId, versionId) => {
    s.consequences.value = { state: "loading", memoryId };
    try {
      const prov = await call("memory_provenance", { versionId });
      if (!stillFor(memoryId)) return;
      const correctionId = prov?.correction_id;
      if (!correctionId) {
        s.consequences.value = { state: "closed" };
        return;
      }
      const review = await call("ledger_consequence_review", { correctionId });
      if (!stillFor(memoryId)) return;
      const items = review?.items ?? [];
      const couldntCheck = review?.couldnt_check ?? [];
      if (!items.length && !couldntCheck.length) {
        s.consequences.value = { state: "closed" };
        return;
      }
      // The person's own day, not the UTC one.
      const due = await call("ledger_due_list", { asOfDate: localDate(now()) }).catch(() => []);
      const whats = new Map((Array.isArray(due) ? due : []).map((x) => [x?.commitment?.commitment_id, x?.commitment?.what]));
      if (!stillFor(memoryId)) return;
      s.consequences.value = { state: "review", memoryId, correctionId, rows: buildRows(items, whats), couldntCheck, busy: null, error: null };
    } catch (e) {
      if (stillFor(memoryId)) s.consequences.value = { state: "failed", memoryId, message: errorText(e) };
    }
  };
  const buildRows = (items, whats) => items.map((i) => ({
    id: i.commitment_id, what: whats.get(i.commitment_id) ?? texts().commitmentFallback, decision: i.decision ?? null, notRelated: !!i.not_related,
  }));
  s.decideConsequence = async (itemId, decision, neverRelated = false) => {
    const c = s.consequences.peek();
    if (c.state !== "review" || c.busy) return;
    s.consequences.value = { ...c, busy: itemId, error: null };
    try {
      const change = neverRelated ? { decision: "declined", not_related: true } : { decision };
      await call("ledger_apply_change", { itemId, change, correctionId: c.correctionId });
      const review = await call("ledger_consequence_review", { correctionId: c.correctionId });
      const cur = s.consequences.peek();
      if (cur.state !== "review" || cur.correctionId !== c.correctionId) return;
      const whats = new Map(cur.rows.map((r) => [r.id, r.what]));
      s.consequences.value = { ...cur, rows: buildRows(review?.items ?? [], whats), couldntCheck: review?.couldnt_check ?? [], busy: null };
    } catch (e) {
      const cur = s.consequences.peek();
      if (cur.state === "review") s.consequences.value = { ...cur, busy: null, error: errorText(e) };
    }
  };
  s.closeConsequences = () => { s.consequences.value = { state: "closed" }; };
  s.undecided = () => {
    const c = s.consequences.peek();
    return c.state === "review" ? c.rows.filter((r) => !r.decision).length : 0;
  };

  // Forgetting one memory.
  const documentName = async (id) => {
    const find = (list) => (Array.isArray(list) ? list : []).find((d) => d.documentId === id)?.name ?? null;
    const known = client.documents ? find(client.documents()) : null;
    if (known) return known;
    try {
      return find(await call("memory_documents", {}));
    } catch {
      return null;
    }
  };
  s.startForget = async () => {
    const d = readyDetail();
    if (!d) return;
    const id = d.memoryId;
    batch(() => {
      s.corrector.value = { state: "closed" };
      s.forgetter.value = { state: "loading", memoryId: id };
    });
    const waiting = () => s.forgetter.peek().state === "loading" && s.forgetter.peek().memoryId === id;
    try {
      const preview = { ...(await call("memory_forget_preview", { entityKind: "memory", entityId: id })) };
      if (preview.document_stays) preview.document_stays = await documentName(preview.document_stays);
      if (waiting()) s.forgetter.value = { state: "confirm", memoryId: id, preview, error: null };
    } catch (e) {
      if (waiting()) s.forgetter.value = { state: "error", memoryId: id, message: errorText(e) };
    }
  };
  s.cancelForget = () => {
    if (s.forgetter.peek().state !== "working") s.forgetter.value = { state: "closed" };
  };
  s.confirmForget = async () => {
    const f = s.forgetter.peek();
    if (f.state !== "confirm") return;
    s.forgetter.value = { state: "working", memoryId: f.memoryId, preview: f.preview };
    try {
      await call("memory_forget", { entityKind: "memory", entityId: f.memoryId });
      s.proof.value = { memoryId: f.memoryId, at: now(), lines: proofLines(f.preview, texts()) };
      s.closeDetail();
      s.loadHome();
    } catch (e) {
      const cur = s.forgetter.peek();
      if (cur.state === "working" && cur.memoryId === f.memoryId) s.forgetter.value = { state: "confirm", memoryId: f.memoryId, preview: f.preview, error: errorText(e) };
    }
  };

  // The review queue.
  s.loadReview = async () => {
    const gen = ++reviewGen;
    try {
      const list = await call("memory_review_list", {});
      if (gen !== reviewGen) return;
      const old = new Map(s.review.peek().map((i) => [i.candidateId, i]));
      s.review.value = (Array.isArray(list) ? list : []).map((item) => {
        const known = old.get(item.candidateId);
        if (!known) return { ...item, state: "pending", draft: item.content, error: null, useInAnswers: !item.privateByDefault };
        const local = known.state !== "pending" ? { state: known.state, draft: known.draft, error: known.error } : { state: "pending", draft: item.content, error: known.error };
        return { ...item, ...local, useInAnswers: known.useInAnswers };
      });
      s.reviewError.value = null;
    } catch (e) {
      if (gen === reviewGen) s.reviewError.value = errorText(e);
    }
  };
  const patchItem = (id, patch) => {
    s.review.value = s.review.peek().map((i) => (i.candidateId === id ? { ...i, ...patch } : i));
  };
  const itemOf = (id) => s.review.peek().find((i) => i.candidateId === id);
  s.setReviewUse = (id, on) => {
    const i = itemOf(id);
    if (i && i.state !== "saving") patchItem(id, { useInAnswers: on });
  };
  s.startReviewEdit = (id) => {
    const i = itemOf(id);
    if (i?.state === "pending") patchItem(id, { state: "editing", draft: i.content, error: null });
  };
  s.setReviewDraft = (id, text) => {
    const i = itemOf(id);
    if (i?.state === "editing") patchItem(id, { draft: cutToCodePoints(text) });
  };
  s.cancelReviewEdit = (id) => {
    const i = itemOf(id);
    if (i?.state === "editing") patchItem(id, { state: "pending", draft: i.content });
  };
  const decide = async (id, decision, { keepBoth = false } = {}) => {
    const i = itemOf(id);
    if (!i || i.state === "saving") return;
    const before = { state: i.state, draft: i.draft };
    patchItem(id, { state: "saving", error: null });
    const args = { candidateId: id, decision, editedContent: decision === "edit" ? i.draft.trim() : null };
    if (decision !== "reject") args.useInAnswers = i.useInAnswers;
    if (keepBoth) args.keepBoth = true;
    try {
      await call("memory_decide_candidate", args);
      s.review.value = s.review.peek().filter((x) => x.candidateId !== id);
      s.loadHome();
    } catch (e) {
      patchItem(id, { ...before, error: decisionText(e, texts()) ?? errorText(e) });
    }
  };
  s.acceptReview = (id, keepBoth = false) => (itemOf(id)?.state === "pending" ? decide(id, "accept", { keepBoth }) : undefined);
  s.saveReviewEdit = (id) => {
    const i = itemOf(id);
    if (i?.state === "editing" && validMemoryText(i.draft)) return decide(id, "edit");
    return undefined;
  };
  s.dismissReview = (id) => decide(id, "reject");
  s.replaceReview = async (id) => {
    const i = itemOf(id);
    if (!i?.conflict || i.state === "saving") return;
    const before = i.state;
    patchItem(id, { state: "saving", error: null });
    try {
      await call("memory_keep_brought_version", { candidateId: id, memoryId: i.conflict.memoryId, editedContent: null });
      s.review.value = s.review.peek().filter((x) => x.candidateId !== id);
      s.loadHome();
    } catch (e) {
      patchItem(id, { state: before, error: decisionText(e, texts()) ?? errorText(e) });
    }
  };

  // The remember sheet.
  let restoreFocus = null;
  const sheetOpen = (gen) => gen === sheetGen && s.sheet.peek().state !== "closed";
  const rejectAll = (cards) => {
    for (const c of cards) call("memory_decide_candidate", { candidateId: c.candidateId, decision: "reject", editedContent: null }).catch(() => {});
  };
  const toCards = (list) => (Array.isArray(list) ? list : []).filter((c) => c && c.candidateId)
    .map((c) => ({ candidateId: c.candidateId, content: c.content, state: "pending", error: null, draft: c.content, conflict: c.conflict ?? null }));
  s.openRemember = (text = "") => {
    const st = s.sheet.peek().state;
    if (text && (st === "working" || st === "review")) return false;
    restoreFocus = typeof document !== "undefined" ? document.activeElement : null;
    sheetGen += 1;
    batch(() => {
      s.smallTalk.value = false;
      s.sheet.value = { state: "compose", text: cutToCodePoints(text), kind: "assertion", error: null };
    });
    return true;
  };
  s.setRememberText = (text) => {
    const sh = s.sheet.peek();
    if (sh.state === "compose") s.sheet.value = { ...sh, text: cutToCodePoints(text) };
  };
  s.setRememberKind = (kind) => {
    const sh = s.sheet.peek();
    if (sh.state === "compose") s.sheet.value = { ...sh, kind };
  };
  s.canSubmitRemember = () => {
    const sh = s.sheet.peek();
    return sh.state === "compose" && validMemoryText(sh.text);
  };
  const rememberNow = (text, kind) => call("memory_remember", { content: text.trim(), kind, requestId: uuid() });
  const composeError = (text, kind, e) => {
    const d = decisionText(e, texts());
    return { state: "compose", text, kind, error: e?.kind === "tier1_rejected" && d ? d : errorText(e) };
  };
  const suggest = async (gen, text, kind, saved) => {
    const list = await call("chat_remember_text", { text: text.trim(), kind }).catch(() => []);
    let cards = toCards(list);
    if (!sheetOpen(gen)) {
      rejectAll(cards);
      return;
    }
    // What was just saved is not offered again as a suggestion.
    if (saved) {
      const same = (a) => String(a ?? "").trim().replace(/\s+/g, " ").replace(/[.!。]$/, "").toLowerCase();
      const repeats = cards.filter((c) => same(c.content) === same(text));
      rejectAll(repeats);
      cards = cards.filter((c) => !repeats.includes(c));
    }
    if (!cards.length) {
      if (saved) s.closeRemember();
      else s.sheet.value = { state: "compose", text, kind, error: texts().prepareFailed };
      return;
    }
    s.sheet.value = { state: "review", text, kind, saved, cards };
  };
  s.submitRemember = async () => {
    const sh = s.sheet.peek();
    if (sh.state !== "compose" || !validMemoryText(sh.text)) return;
    if (s.smallTalk.peek()) return s.saveAnyway();
    const gen = sheetGen;
    const { text, kind } = sh;
    s.sheet.value = { state: "working", text, kind, saved: false };
    const chit = await call("memory_check_chit_chat", { content: text.trim() }).catch(() => false);
    if (!sheetOpen(gen)) return;
    if (chit === true || isMicTest(text)) {
      batch(() => {
        s.smallTalk.value = true;
        s.sheet.value = { state: "compose", text, kind, error: null };
      });
      return;
    }
    let conflict;
    try {
      conflict = await call("memory_known_conflict", { content: text.trim() });
    } catch (e) {
      if (sheetOpen(gen)) s.sheet.value = { state: "compose", text, kind, error: errorText(e) };
      return;
    }
    if (!sheetOpen(gen)) return;
    if (conflict) {
      await suggest(gen, text, kind, false);
      return;
    }
    try {
      await rememberNow(text, kind);
    } catch (e) {
      if (sheetOpen(gen)) s.sheet.value = composeError(text, kind, e);
      return;
    }
    if (sheetOpen(gen)) s.sheet.value = { state: "working", text, kind, saved: true };
    s.loadHome();
    await suggest(gen, text, kind, true);
  };
  s.saveAnyway = async () => {
    const sh = s.sheet.peek();
    if (sh.state !== "compose" || !validMemoryText(sh.text)) return;
    const gen = sheetGen;
    const { text, kind } = sh;
    s.sheet.value = { state: "working", text, kind, saved: false };
    try {
      await rememberNow(text, kind);
      if (!sheetOpen(gen)) return;
      s.closeRemember();
      s.loadHome();
    } catch (e) {
      if (sheetOpen(gen)) s.sheet.value = composeError(text, kind, e);
    }
  };
  const patchCard = (id, patch) => {
    const sh = s.sheet.peek();
    if (sh.state !== "review") return;
    s.sheet.value = { ...sh, cards: sh.cards.map((c) => (c.candidateId === id ? { ...c, ...patch } : c)) };
  };
  const cardOf = (id) => (s.sheet.peek().cards ?? []).find((c) => c.candidateId === id);
  const cardStep = async (id, from, run, onDone) => {
    const c = cardOf(id);
    if (!c || !from.includes(c.state)) return;
    const gen = sheetGen;
    const back = c.state;
    patchCard(id, { state: "saving", error: null });
    try {
      await run(c);
      if (gen === sheetGen) onDone(c);
    } catch (e) {
      if (gen === sheetGen) patchCard(id, { state: back === "editing" ? "editing" : "failed", error: decisionText(e, texts()) ?? errorText(e) });
    }
  };
  s.acceptCard = (id) => cardStep(id, ["pending", "failed"],
    () => call("memory_decide_candidate", { candidateId: id, decision: "accept", editedContent: null }),
    () => { patchCard(id, { state: "saved" }); s.loadHome(); });
  s.dismissCard = (id) => cardStep(id, ["pending", "failed"],
    () => call("memory_decide_candidate", { candidateId: id, decision: "reject", editedContent: null }),
    () => {
      const sh = s.sheet.peek();
      const cards = sh.cards.filter((c) => c.candidateId !== id);
      if (!cards.length) s.closeRemember();
      else s.sheet.value = { ...sh, cards };
    });
  s.editCard = (id) => {
    const c = cardOf(id);
    if (c && (c.state === "pending" || c.state === "failed")) patchCard(id, { state: "editing", draft: c.content, error: null });
  };
  s.setCardDraft = (id, text) => patchCard(id, { draft: cutToCodePoints(text) });
  s.cancelCardEdit = (id) => { if (cardOf(id)?.state === "editing") patchCard(id, { state: "pending" }); };
  s.saveCardEdit = (id) => {
    const c = cardOf(id);
    if (!c || c.state !== "editing" || !validMemoryText(c.draft)) return undefined;
    const draft = c.draft.trim();
    return cardStep(id, ["editing"], () => call("memory_decide_candidate", { candidateId: id, decision: "edit", editedContent: draft }),
      () => { patchCard(id, { state: "saved", content: draft }); s.loadHome(); });
  };
  s.replaceCard = (id) => {
    const c = cardOf(id);
    if (!c?.conflict) return undefined;
    return cardStep(id, ["pending", "failed"],
      () => call("memory_keep_brought_version", { candidateId: id, memoryId: c.conflict.memoryId, editedContent: null }),
      () => { patchCard(id, { state: "saved" }); s.loadHome(); });
  };
  const openCards = (sh) => (sh.cards ?? []).filter((c) => ["pending", "failed", "editing"].includes(c.state));
  s.changeWords = async () => {
    const sh = s.sheet.peek();
    if (sh.state !== "review") return;
    const gen = sheetGen;
    await Promise.allSettled(openCards(sh).map((c) => call("memory_decide_candidate", { candidateId: c.candidateId, decision: "reject", editedContent: null })));
    if (gen !== sheetGen) return;
    batch(() => {
      s.smallTalk.value = false;
      s.sheet.value = { state: "compose", text: sh.text, kind: sh.kind, error: null };
    });
  };
  s.closeRemember = () => {
    const sh = s.sheet.peek();
    if (sh.state === "closed") return;
    sheetGen += 1;
    if (sh.state === "review") rejectAll(openCards(sh));
    batch(() => {
      s.smallTalk.value = false;
      s.sheet.value = { state: "closed" };
    });
    const back = restoreFocus;
    restoreFocus = null;
    if (back && typeof back.focus === "function" && back.isConnected !== false) focus(back);
  };
  s.rememberCount = () => codePoints(s.sheet.peek().text ?? "");

  // Links from anywhere in the page.
  s.handleMemoryLink = (detail) => {
    const link = acceptMemoryLink(detail);
    if (!link) return false;
    const { action, memoryId } = link;
    if (action === "open") s.openMemory(memoryId);
    else if (action === "correct" || action === "forget") s.openMemory(memoryId, action);
    else if (action === "remember") s.openRemember();
    else if (action === "documents" || action === "passage") {
      if (action === "passage") s.closeDetail();
      s.memoryTab.value = "overview";
      s.selectTab("documents");
      if (action === "passage" && client.openPassage) client.openPassage(link.documentId, link.passageId);
    } else if (action === "commitments") {
      s.closeDetail();
      s.selectTab("commitments");
      if (client.focusCommitment) client.focusCommitment(memoryId || null);
    } else if (action === "home") {
      s.memoryTab.value = "overview";
      s.closeDetail();
      s.loadHome();
    }
    return true;
  };
  s.startMemoryLinks = (doc = document) => {
    const handler = (event) => s.handleMemoryLink(event.detail);
    doc.addEventListener("tolvar:memory-link", handler);
    return () => doc.removeEventListener("tolvar:memory-link", handler);
  };

  return s;
}
