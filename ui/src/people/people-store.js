// The people store: the list of people, one open person, merging two names
// and separating one again, and flipping a commitment's direction from the
// person's page. One change runs at a time; list and person loads keep only
// their latest answer.
import { signal, batch } from "@preact/signals";
import { peopleText as t } from "../strings/tables/people.js";
import { errorsText } from "../strings/tables/errors.js";
import { appDetailsShown, refusedWhileStarting } from "../ipc/errors.js";
import { fill } from "../strings/language.js";

export const MEMORY_LIMIT = 50;

const withoutStop = (text) => String(text ?? "").replace(/\.$/, "");
const paused = (error) => (refusedWhileStarting(error) ? withoutStop(errorsText.stillStarting) : t.failures.paused);
const kindOf = (e) => (e && typeof e === "object" && typeof e.kind === "string" ? e.kind : null);

export function describePeopleReadFailure(error, clientText) {
  const f = t.failures;
  switch (kindOf(error)) {
    case "store_unavailable": return f.storeUnavailable;
    // The detail is the app's English: only an English page shows it.
    case "storage_failure": return appDetailsShown() && error.detail ? fill(f.storageFailure, { detail: error.detail }) : f.storageFailureBare;
    case "write_blocked": return paused(error);
    case null: return withoutStop(clientText(error));
    default: return f.other;
  }
}

export function describeMergeRefusal(error, clientText) {
  const f = t.failures;
  const kind = kindOf(error);
  let reason = withoutStop(clientText(error));
  if (kind === "invalid_commitment_field") reason = error.field === "into" ? f.alreadyTogether : f.noCommitment;
  else if (kind === "write_blocked") reason = paused(error);
  return fill(f.notMerged, { reason });
}

export function describeSeparateFailure(alias, error, clientText) {
  const f = t.failures;
  const kind = kindOf(error);
  let reason = withoutStop(clientText(error));
  if (kind === "invalid_commitment_field") reason = error.field === "alias" ? f.notJoined : f.other;
  else if (kind === "write_blocked") reason = paused(error);
  return fill(f.notSeparated, { alias, reason });
}

export function describeDirectionRefusal(error, clientText) {
  switch (kindOf(error)) {
    case "commitment_not_open": return error.status === "deleted" ? t.failures.commitmentGone : t.failures.notOpen;
    case "unknown_commitment": return t.failures.commitmentGone;
    case "write_blocked": return errorsText.kinds.write_blocked;
    default: return `${withoutStop(clientText(error))}.`;
  }
}

export function otherDirection(commitment) {
  return (commitment?.direction ?? "i_owe") === "i_owe" ? "owed_to_me" : "i_owe";
}

const lower = (text) => String(text ?? "").toLowerCase();

// The people a person can be merged with: every other row whose name is
// neither the person's name nor one of their aliases.
export function otherNames(people, detail) {
  if (!detail) return [];
  const own = new Set([detail.name, ...(detail.aliases ?? [])].map(lower));
  return people.filter((p) => !own.has(lower(p.name))).map((p) => p.name);
}

// The spellings on the person's commitments that equal the name or an alias
// only when case is ignored.
export function sameNameSpellings(detail) {
  if (!detail) return [];
  const own = [detail.name, ...(detail.aliases ?? [])];
  const shown = new Set(own);
  const keys = new Set(own.map(lower));
  const out = [];
  for (const c of [...(detail.iOwe ?? []), ...(detail.owedToMe ?? [])]) {
    const name = String(c.to_whom ?? "").trim();
    if (!shown.has(name) && keys.has(lower(name)) && !out.includes(name)) out.push(name);
  }
  return out;
}

// A run of full stops at the end of a sentence read as one.
export function oneStop(text) {
  return String(text).replace(/\.{2,}$/, ".");
}

export const isCut = (memories) => (memories?.length ?? 0) >= MEMORY_LIMIT;

export function createPeopleStore(client, { clientText = (e) => String(e) } = {}) {
  const s = {
    people: signal([]),
    peopleLoaded: signal(false),
    peopleError: signal(""),
    person: signal({ state: "closed" }),
    mergeTarget: signal(null),
    peopleBusy: signal(null),
    peopleActionError: signal(""),
    peopleActionErrorFor: signal(null),
    peopleAnnouncement: signal(""),
  };
  let listGen = 0;
  let personGen = 0;

  const clearErrors = () => batch(() => {
    s.peopleActionError.value = "";
    s.peopleActionErrorFor.value = null;
  });

  s.loadPeople = async () => {
    const gen = ++listGen;
    try {
      const people = await client.call("people_list", {});
      if (gen !== listGen) return;
      batch(() => {
        s.people.value = people;
        s.peopleError.value = "";
        s.peopleLoaded.value = true;
      });
    } catch (e) {
      if (gen !== listGen) return;
      batch(() => {
        s.people.value = [];
        s.peopleError.value = fill(t.failures.listRead, { reason: describePeopleReadFailure(e, clientText) });
        s.peopleLoaded.value = true;
      });
    }
  };

  s.openPerson = async (name) => {
    clearErrors();
    s.peopleAnnouncement.value = fill(t.loadingName, { name });
    const gen = ++personGen;
    s.person.value = { state: "loading", name };
    try {
      const detail = await client.call("person_detail", { name });
      if (gen === personGen) s.person.value = { state: "ready", name, detail };
    } catch (e) {
      if (gen !== personGen) return;
      if (kindOf(e) === "invalid_commitment_field" && e.field === "name") s.person.value = { state: "gone", name };
      else s.person.value = { state: "error", name, message: fill(t.failures.personRead, { name, reason: describePeopleReadFailure(e, clientText) }) };
    }
  };

  s.reloadPerson = async () => {
    const p = s.person.peek();
    if (p.state === "closed" || p.state === "loading") return;
    const gen = ++personGen;
    try {
      const detail = await client.call("person_detail", { name: p.name });
      if (gen === personGen && s.person.peek().state !== "closed") s.person.value = { state: "ready", name: p.name, detail };
    } catch (e) {
      if (gen !== personGen || s.person.peek().state === "closed") return;
      if (kindOf(e) === "invalid_commitment_field" && e.field === "name") s.person.value = { state: "gone", name: p.name };
      else s.person.value = { state: "error", name: p.name, message: fill(t.failures.personRead, { name: p.name, reason: describePeopleReadFailure(e, clientText) }) };
    }
  };

  s.closePerson = () => {
    personGen += 1;
    batch(() => {
      s.person.value = { state: "closed" };
      s.mergeTarget.value = null;
      clearErrors();
    });
    return s.loadPeople();
  };

  s.chooseMergeTarget = (name) => { s.mergeTarget.value = name; };
  s.cancelMerge = () => { s.mergeTarget.value = null; };

  s.mergeInto = async (from, into) => {
    if (s.peopleBusy.peek() !== null) return false;
    batch(() => {
      s.peopleBusy.value = from;
      s.mergeTarget.value = null;
    });
    clearErrors();
    try {
      await client.call("people_merge", { from, into });
    } catch (e) {
      s.peopleActionError.value = describeMergeRefusal(e, clientText);
      s.peopleBusy.value = null;
      await s.loadPeople();
      return false;
    }
    s.peopleBusy.value = null;
    await s.loadPeople();
    await s.openPerson(into);
    s.peopleAnnouncement.value = fill(t.merged, { from, into });
    return true;
  };

  s.confirmMerge = async () => {
    const p = s.person.peek();
    const into = s.mergeTarget.peek();
    if (p.state !== "ready" || into === null) return false;
    return s.mergeInto(p.detail.name, into);
  };

  s.separate = async (alias) => {
    if (s.peopleBusy.peek() !== null) return false;
    s.peopleBusy.value = alias;
    clearErrors();
    try {
      await client.call("people_unmerge", { alias });
    } catch (e) {
      s.peopleActionError.value = describeSeparateFailure(alias, e, clientText);
      s.peopleBusy.value = null;
      await s.reloadPerson();
      return false;
    }
    s.peopleBusy.value = null;
    s.peopleAnnouncement.value = fill(t.separated, { alias });
    await Promise.all([s.reloadPerson(), s.loadPeople()]);
    return true;
  };

  s.flipDirection = async (commitment) => {
    if (s.peopleBusy.peek() !== null) return false;
    const id = commitment.commitment_id;
    const direction = otherDirection(commitment);
    s.peopleBusy.value = id;
    clearErrors();
    try {
      await client.call("ledger_set_direction", { commitmentId: id, direction });
    } catch (e) {
      batch(() => {
        s.peopleActionError.value = describeDirectionRefusal(e, clientText);
        s.peopleActionErrorFor.value = id;
        s.peopleBusy.value = null;
      });
      await Promise.all([s.loadPeople(), s.reloadPerson()]);
      return false;
    }
    s.peopleBusy.value = null;
    s.peopleAnnouncement.value = direction === "owed_to_me" ? t.markedOwedToYou : t.markedOwedByYou;
    await Promise.all([s.loadPeople(), s.reloadPerson()]);
    return true;
  };

  return s;
}
