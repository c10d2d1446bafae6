// node --test: the people store's list and person loads, merge and separate
// with their refusal sentences, the direction flip, and the page rules,
// against a scripted client.
import test from "node:test";
import assert from "node:assert/strict";

import {
  createPeopleStore, describePeopleReadFailure, describeMergeRefusal, describeSeparateFailure, describeDirectionRefusal,
  otherDirection, otherNames, sameNameSpellings, oneStop, isCut,
} from "./people-store.js";

const clientText = (e) => (typeof e === "string" ? e : `Text of ${e?.kind}.`);

function client(script) {
  const calls = [];
  return {
    calls,
    named: (cmd) => calls.filter((c) => c.cmd === cmd),
    call: async (cmd, args = {}) => {
      calls.push({ cmd, args });
      const entry = script[cmd];
      if (entry === undefined) throw `Command ${cmd} not found`;
      return typeof entry === "function" ? entry(args) : entry;
    },
  };
}

const row = (name, aliases = [], owe = 0, owed = 0) => ({ name, aliases, iOweOpen: owe, owedToMeOpen: owed });
const commitment = (id, toWhom, direction = "i_owe") => ({
  commitment_id: id, what: `w-${id}`, to_whom: toWhom, due_date: "2027-01-01", status: "open", note: null, direction, repeat: null,
});
const detail = (name, extra = {}) => ({ name, aliases: [], iOwe: [], owedToMe: [], memories: [], ...extra });

test("refusal sentences by kind and field", () => {
  const cases = [
    [describePeopleReadFailure({ kind: "store_unavailable" }, clientText), "the memory store isn't available right now"],
    [describePeopleReadFailure({ kind: "storage_failure", detail: "disk I/O error" }, clientText), "a storage error occurred (disk I/O error)"],
    [describePeopleReadFailure({ kind: "write_blocked", reason: "x" }, clientText), "saving is paused until storage protection is verified"],
    [describePeopleReadFailure({ kind: "engine_crashed" }, clientText), "something went wrong"],
    [describePeopleReadFailure("The app stopped.", clientText), "The app stopped"],
    [describeMergeRefusal({ kind: "invalid_commitment_field", field: "into" }, clientText), "The names were not merged: they are already shown together."],
    [describeMergeRefusal({ kind: "invalid_commitment_field", field: "name" }, clientText), "The names were not merged: one of them no longer has a commitment in Tolvar."],
    [describeMergeRefusal({ kind: "write_blocked", reason: "x" }, clientText), "The names were not merged: saving is paused until storage protection is verified."],
    [describeMergeRefusal({ kind: "missing_commitment_field", field: "name" }, clientText), "The names were not merged: Text of missing_commitment_field."],
    [describeSeparateFailure("Sammy", { kind: "invalid_commitment_field", field: "alias" }, clientText), "“Sammy” was not separated: it is no longer joined to another name."],
    [describeSeparateFailure("Sammy", { kind: "invalid_commitment_field", field: "name" }, clientText), "“Sammy” was not separated: something went wrong."],
    [describeSeparateFailure("Sammy", { kind: "write_blocked" }, clientText), "“Sammy” was not separated: saving is paused until storage protection is verified."],
    [describeSeparateFailure("Sammy", "Gone.", clientText), "“Sammy” was not separated: Gone."],
    [describeDirectionRefusal({ kind: "commitment_not_open", status: "deleted" }, clientText), "That commitment is no longer there."],
    [describeDirectionRefusal({ kind: "commitment_not_open", status: "done" }, clientText), "This commitment is no longer open, so who owes whom cannot be changed."],
    [describeDirectionRefusal({ kind: "unknown_commitment" }, clientText), "That commitment is no longer there."],
    [describeDirectionRefusal({ kind: "write_blocked" }, clientText), "Saving is paused until storage protection is verified."],
    [describeDirectionRefusal({ kind: "storage_failure" }, clientText), "Text of storage_failure."],
  ];
  for (const [got, want] of cases) assert.equal(got, want);
});

test("page rules: other names, the same-name notice, one full stop, the cut list, the flip", () => {
  const people = [row("Sam", ["Sammy"]), row("Dana"), row("sammy"), row("Bob")];
  assert.deepEqual(otherNames(people, detail("Sam", { aliases: ["Sammy"] })), ["Dana", "Bob"]);
  assert.deepEqual(otherNames([row("Sam")], detail("sam")), []);
  const dana = detail("Dana", { iOwe: [commitment("a", "Dana"), commitment("b", "dana ")], owedToMe: [commitment("c", "DANA", "owed_to_me"), commitment("d", "dana")] });
  assert.deepEqual(sameNameSpellings(dana), ["dana", "DANA"]);
  assert.deepEqual(sameNameSpellings(detail("Sam", { aliases: ["Sammy"], iOwe: [commitment("a", "Sammy"), commitment("b", "SAMMY"), commitment("c", "Bob")] })), ["SAMMY"]);
  assert.equal(oneStop("Nothing open to J.R...."), "Nothing open to J.R.");
  assert.equal(oneStop("Nothing open to Ann."), "Nothing open to Ann.");
  assert.deepEqual([isCut(new Array(49)), isCut(new Array(50)), isCut(undefined)], [false, true, false]);
  assert.deepEqual([otherDirection({ direction: "i_owe" }), otherDirection({}), otherDirection({ direction: "owed_to_me" })], ["owed_to_me", "owed_to_me", "i_owe"]);
});

test("the list keeps its latest answer and a failure empties it with the sentence", async () => {
  const answers = [];
  const c = client({ people_list: () => new Promise((resolve, reject) => answers.push({ resolve, reject })) });
  const s = createPeopleStore(c, { clientText });
  const first = s.loadPeople();
  const second = s.loadPeople();
  answers[1].resolve([row("New")]);
  answers[0].resolve([row("Old")]);
  await Promise.all([first, second]);
  assert.deepEqual(s.people.value.map((p) => p.name), ["New"]);
  const third = s.loadPeople();
  answers[2].reject({ kind: "store_unavailable" });
  await third;
  assert.deepEqual(s.people.value, []);
  assert.equal(s.peopleError.value, "The people list could not be read: the memory store isn't available right now.");
});

test("opening a person: ready, gone on the name field, error otherwise; closing reloads the list", async () => {
  let fail = null;
  const c = client({
    people_list: [row("Sam")],
    person_detail: ({ name }) => { if (fail) throw fail; return detail(name); },
  });
  const s = createPeopleStore(c, { clientText });
  await s.openPerson("Sam");
  assert.equal(s.person.value.state, "ready");
  assert.equal(s.peopleAnnouncement.value, "Loading Sam");
  fail = { kind: "invalid_commitment_field", field: "name" };
  await s.reloadPerson();
  assert.deepEqual(s.person.value, { state: "gone", name: "Sam" });
  fail = { kind: "storage_failure", detail: "busy" };
  await s.openPerson("Sam");
  assert.deepEqual(s.person.value, { state: "error", name: "Sam", message: "Sam's commitments could not be read: a storage error occurred (busy)." });
  await s.closePerson();
  assert.equal(s.person.value.state, "closed");
  assert.equal(c.named("people_list").length, 1);
});

test("merging: the question's target, success opens the target, a refusal reloads and says why", async () => {
  let refuse = null;
  const c = client({
    people_list: [row("Sam", ["Sammy"])],
    person_detail: ({ name }) => detail(name),
    people_merge: () => { if (refuse) throw refuse; return "Sam"; },
  });
  const s = createPeopleStore(c, { clientText });
  await s.openPerson("Sammy");
  s.chooseMergeTarget("Sam");
  assert.equal(await s.confirmMerge(), true);
  assert.deepEqual(c.named("people_merge")[0].args, { from: "Sammy", into: "Sam" });
  assert.equal(s.person.value.detail.name, "Sam");
  assert.equal(s.peopleAnnouncement.value, "Sammy is now shown as Sam.");
  assert.equal(s.mergeTarget.value, null);

  refuse = { kind: "invalid_commitment_field", field: "into" };
  const lists = c.named("people_list").length;
  assert.equal(await s.mergeInto("Sam", "Sammy"), false);
  assert.equal(s.peopleActionError.value, "The names were not merged: they are already shown together.");
  assert.equal(c.named("people_list").length, lists + 1);
  assert.equal(s.peopleBusy.value, null);

  // One change at a time.
  let release;
  c.call = async (cmd) => (cmd === "people_merge" ? new Promise((r) => { release = r; }) : cmd === "people_list" ? [] : detail("Sam"));
  const running = s.mergeInto("A", "B");
  assert.equal(await s.mergeInto("C", "D"), false);
  assert.equal(await s.separate("Sammy"), false);
  release("B");
  assert.equal(await running, true);
});

test("separating and flipping: announcements, and refusals on the page or the card", async () => {
  let refuse = null;
  const c = client({
    people_list: [row("Sam")],
    person_detail: ({ name }) => detail(name),
    people_unmerge: () => { if (refuse) throw refuse; return null; },
    ledger_set_direction: () => { if (refuse) throw refuse; return null; },
  });
  const s = createPeopleStore(c, { clientText });
  await s.openPerson("Sam");
  assert.equal(await s.separate("Sammy"), true);
  assert.equal(s.peopleAnnouncement.value, "Sammy is shown on its own again.");
  refuse = { kind: "invalid_commitment_field", field: "alias" };
  assert.equal(await s.separate("Sammy"), false);
  assert.equal(s.peopleActionError.value, "“Sammy” was not separated: it is no longer joined to another name.");

  refuse = null;
  assert.equal(await s.flipDirection(commitment("a", "Sam")), true);
  assert.deepEqual(c.named("ledger_set_direction")[0].args, { commitmentId: "a", direction: "owed_to_me" });
  assert.equal(s.peopleAnnouncement.value, "Marked as owed to you.");
  await s.flipDirection(commitment("b", "Sam", "owed_to_me"));
  assert.equal(s.peopleAnnouncement.value, "Marked as owed by you.");
  refuse = { kind: "commitment_not_open", status: "done" };
  assert.equal(await s.flipDirection(commitment("c", "Sam")), false);
  assert.equal(s.peopleActionErrorFor.value, "c");
  assert.equal(s.peopleActionError.value, "This commitment is no longer open, so who owes whom cannot be changed.");
});
