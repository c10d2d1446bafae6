// Today's own state: the changes since yesterday, the history state, the
// chosen tab, the getting-started flags and the quick add. Commitments, the
// review queue, the overview and the threads stay in their own stores;
// Today reads them and changes them only through their operations.
import { signal, computed, batch } from "@preact/signals";
import { localToday } from "../ledger/ledger-store.js";
import {
  CHANGES_LIMIT, CHANGES_SHOWN, startOfYesterday, dueTodayList, comingUpList, isEmptyDay, startSteps, historyState,
} from "./today-rules.js";

const emptyAdd = () => ({ text: "" });

export function createTodayStore(client, {
  ledger, memory, threads,
  flags = { privacySeen: () => false, startHidden: () => false, hideStart: () => {} },
  now = () => Date.now(),
  errorText = (e) => (typeof e === "string" ? e : e?.kind ?? "error"),
} = {}) {
  const s = {
    changes: signal([]), changesLoaded: signal(false), changesError: signal(null),
    proposalsLoaded: signal(false),
    // The memory store's model readiness counts once this screen has read it.
    modelRead: signal(false),
    history: signal("pending"),
    chosenTab: signal(null),
    startHidden: signal(!!flags.startHidden()),
    privacySeen: signal(!!flags.privacySeen()),
    add: signal(emptyAdd()),
    // The item a person just acted on in a list, with the ids that followed it.
    leaving: signal(null),
    // The chat history page: open, its search and tab, the archived list
    // (read once per run; null until read).
    historyOpen: signal(false), historyQuery: signal(""), historyTab: signal("all"), archived: signal(null),
  };
  let changesGen = 0;
  let mountGen = 0;
  const today = () => localToday(new Date(now()));

  s.due = computed(() => dueTodayList(ledger.commitments.value, today()));
  s.comingUp = computed(() => comingUpList(ledger.commitments.value, today()));
  // The reminder rows in the order the tab draws them.
  s.reminderIds = computed(() => [...s.due.value.map((d) => d.entry), ...s.comingUp.value].map((e) => e.commitment.commitment_id));
  s.loaded = computed(() => ledger.commitmentsLoaded.value && s.changesLoaded.value);
  s.reviewSettled = computed(() => s.proposalsLoaded.value || !!memory.reviewError.value);
  s.empty = computed(() => isEmptyDay({
    loaded: s.loaded.value, due: s.due.value.length, changes: s.changes.value.length, review: memory.review.value.length,
    errors: [ledger.commitmentsError.value, s.changesError.value, memory.reviewError.value],
  }));
  s.start = computed(() => {
    const state = memory.readiness.value;
    return startSteps({
      modelReady: !s.modelRead.value ? null : state === "ready" ? true : state === "not_ready" ? false : null,
      threads: threads.threads.value.filter((t) => !t.private).length,
      memories: memory.overview.value?.memories ?? 0,
      privacySeen: s.privacySeen.value,
    });
  });
  s.shownChanges = computed(() => s.changes.value.slice(0, CHANGES_SHOWN));
  s.startShown = computed(() => !s.start.value.allDone && !s.startHidden.value);

  s.loadChanges = async () => {
    const gen = ++changesGen;
    try {
      const list = await client.call("memory_changes_since", { since: startOfYesterday(now()), limit: CHANGES_LIMIT });
      if (gen !== changesGen) return;
      batch(() => {
        s.changes.value = Array.isArray(list) ? list : [];
        s.changesError.value = null;
        s.changesLoaded.value = true;
      });
    } catch (e) {
      if (gen !== changesGen) return;
      batch(() => {
        s.changes.value = [];
        s.changesError.value = errorText(e);
        s.changesLoaded.value = true;
      });
    }
  };

  s.loadProposals = async () => {
    await memory.loadReview();
    s.proposalsLoaded.value = true;
  };

  // Each mount reads everything again.
  s.mount = async () => {
    const gen = ++mountGen;
    batch(() => {
      s.history.value = "pending";
      s.privacySeen.value = !!flags.privacySeen();
      s.startHidden.value = !!flags.startHidden();
      s.leaving.value = null;
    });
    const settled = Promise.allSettled([threads.refreshThreads(), memory.loadOverview()]);
    const rest = Promise.allSettled([
      ledger.loadCommitments({ histories: false }), s.loadChanges(), s.loadProposals(),
      memory.readModelReady().then(() => { if (gen === mountGen) s.modelRead.value = true; }),
    ]);
    await settled;
    if (gen === mountGen) {
      s.history.value = historyState({
        threadCount: threads.threads.peek().filter((t) => !t.private).length,
        threadsLoaded: threads.threadsLoaded.peek(),
        threadsError: threads.threadsError.peek(),
        memories: typeof memory.overview.peek()?.memories === "number" ? memory.overview.peek().memories : null,
        query: threads.threadQuery.peek(),
        tag: threads.tagFilter.peek(),
      });
    }
    await rest;
  };

  s.hideStart = () => {
    flags.hideStart();
    s.startHidden.value = true;
  };
  s.chooseTab = (tab) => { s.chosenTab.value = tab; };

  s.markDone = async (id) => {
    const ids = s.reminderIds.peek();
    s.leaving.value = { kind: "due", id, followers: ids.slice(ids.indexOf(id) + 1) };
    await ledger.markDone(id);
    // A refused change leaves the item where it was: nothing to move focus for.
    if (s.leaving.peek()?.id === id && s.reminderIds.peek().includes(id)) s.leaving.value = null;
  };
  const decided = async (id, run) => {
    const ids = memory.review.peek().map((i) => i.candidateId);
    s.leaving.value = { kind: "proposal", id, followers: ids.slice(ids.indexOf(id) + 1) };
    await run();
    if (s.leaving.peek()?.id === id && memory.review.peek().some((i) => i.candidateId === id)) s.leaving.value = null;
  };
  s.accept = (id) => decided(id, () => memory.acceptReview(id));
  s.keepBoth = (id) => decided(id, () => memory.acceptReview(id, true));
  s.replace = (id) => decided(id, () => memory.replaceReview(id));
  s.dismiss = (id) => decided(id, () => memory.dismissReview(id));
  // Only the item handled: a newer one set meanwhile still waits for its list.
  s.leftHandled = (handled) => { if (s.leaving.peek() === handled) s.leaving.value = null; };

  // The quick add: its sentence moves into the ledger's one reminder form
  // (Memory's quick add does the same), so the form alone holds the words:
  // saved or cancelled, nothing of them stays behind to join the next one.
  s.setAddText = (text) => { s.add.value = { text }; };
  s.openConfirm = () => {
    const text = s.add.peek().text;
    if (!text.trim() || ledger.form.peek().open) return;
    batch(() => {
      ledger.openForm(text);
      s.add.value = emptyAdd();
    });
  };
  s.saveReminder = () => ledger.saveForm();
  // A reminder just saved that neither list here shows: the page says where it went.
  s.savedAway = computed(() => {
    const saved = ledger.justSaved.value;
    if (!saved?.commitmentId || !ledger.commitmentsLoaded.value) return null;
    return s.reminderIds.value.includes(saved.commitmentId) ? null : saved;
  });

  let archivedRead = false;
  s.openHistory = () => {
    s.historyOpen.value = true;
    if (archivedRead) return;
    archivedRead = true;
    client.call("chat_threads_list", { archived: true }).then(
      (list) => { s.archived.value = Array.isArray(list) ? list : []; },
      () => { s.archived.value = []; },
    );
  };
  s.closeHistory = () => batch(() => {
    s.historyOpen.value = false;
    s.historyQuery.value = "";
    s.historyTab.value = "all";
  });
  // Archiving from the page updates its own archived list at once.
  s.setArchivedHere = async (thread, archived) => {
    if (!(await threads.setArchived(thread.id, archived))) return false;
    const rest = (s.archived.peek() ?? []).filter((th) => th.id !== thread.id);
    s.archived.value = archived ? [{ ...(threads.knownThread(thread.id) ?? thread), archived: true }, ...rest] : rest;
    return true;
  };
  s.deleteHere = async (id) => {
    if (!(await threads.deleteThread(id))) return false;
    s.archived.value = (s.archived.peek() ?? []).filter((th) => th.id !== id);
    return true;
  };

  return s;
}
