// node --test: the skills store against a scripted client: the list with its
// limits, what a save sends, the app's refusals shown as their reasons with
// nothing kept, deletes, and the row's meta line.
import test from "node:test";
import assert from "node:assert/strict";
import t from "../strings/en/skills.js";
import { createSkillsStore, skillMeta, toolLabel, reasonOf } from "./skills-store.js";

function scripted(answers) {
  const calls = [];
  return {
    calls,
    call: async (command, args) => {
      calls.push([command, structuredClone(args)]);
      const answer = answers[command];
      if (typeof answer === "function") return answer(args);
      if (answer && answer.refuse) throw answer.refuse;
      return answer;
    },
  };
}

const skill = (id, name, fields = {}) => ({ id, assistantId: "ada", name, instructions: "Do it.", tools: [], ...fields });
const ASSISTANTS = [{ id: "ada", name: "Ada" }, { id: "bo", name: "Bo" }];

test("the list sorts by name, takes the limits, and a save sends the trimmed name and keeps the order", async () => {
  const client = scripted({
    skills_list: { skills: [skill("2", "zebra"), skill("1", "Apple")], limit: 3, maxInstructionsChars: 100 },
    skills_save: ({ id, draft }) => ({ id: id ?? "3", ...draft }),
  });
  const s = createSkillsStore(client, { texts: () => t });
  assert.deepEqual([s.limit.value, s.maxInstructionsChars.value], [40, 8000], "the defaults before the first answer");
  await s.load();
  assert.deepEqual(s.skills.value.map((x) => x.name), ["Apple", "zebra"]);
  assert.deepEqual([s.limit.value, s.maxInstructionsChars.value, s.atLimit.value], [3, 100, false]);

  s.startNew(ASSISTANTS);
  assert.deepEqual(s.form.value, { id: null, assistantId: "ada", name: "", instructions: "", tools: [] });
  assert.equal(s.canSave.value, false, "an empty name is not sent");
  s.patch({ name: "  Weekly report ", instructions: "  Start with wins. " });
  s.flipTool("current_time", true);
  s.flipTool("task_note_add", true);
  s.flipTool("current_time", false);
  assert.equal(await s.save(), true);
  assert.deepEqual(client.calls.at(-1), ["skills_save", {
    id: null, draft: { assistantId: "ada", name: "Weekly report", instructions: "  Start with wins. ", tools: ["task_note_add"] },
  }]);
  assert.equal(s.form.value, null);
  assert.deepEqual(s.skills.value.map((x) => x.name), ["Apple", "Weekly report", "zebra"]);
  assert.equal(s.atLimit.value, true);
  s.startNew(ASSISTANTS);
  s.patch({ name: "One more" });
  assert.equal(s.canSave.value, false, "a new skill at the limit is not sent");

  s.cancel();
  s.edit("2");
  s.patch({ name: "Aardvark", assistantId: "bo" });
  assert.equal(s.canSave.value, true, "an edit at the limit is still allowed");
  await s.save();
  assert.equal(client.calls.at(-1)[1].id, "2");
  assert.deepEqual(s.skills.value.map((x) => [x.id, x.name]), [["2", "Aardvark"], ["1", "Apple"], ["3", "Weekly report"]]);
  s.startNew([]);
  assert.equal(s.form.value.assistantId, "");
  s.patch({ name: "x" });
  assert.equal(s.canSave.value, false, "without an assistant nothing is sent");
});

test("the app's refusals show as their reasons and keep the list and the form", async () => {
  const refusals = [
    { key: "skill.name", reason: "a skill needs a name of 1 to 60 characters" },
    { key: "skill.instructions", reason: "the instructions must be at most 8000 characters" },
    { key: "skill.tools", reason: "a skill may name at most 16 tools" },
    { key: "skill.assistant", reason: "there is no assistant with that id" },
    { key: "skill", reason: "the list holds at most 40 skills" },
  ];
  for (const refusal of refusals) {
    const client = scripted({ skills_list: { skills: [skill("1", "Apple")] }, skills_save: { refuse: { kind: "invalid_setting", ...refusal } } });
    const s = createSkillsStore(client, { texts: () => t });
    await s.load();
    s.startNew(ASSISTANTS);
    s.patch({ name: "Weekly report" });
    assert.equal(await s.save(), false, refusal.key);
    assert.equal(s.error.value, refusal.reason, refusal.key);
    assert.equal(s.form.value.name, "Weekly report", "the form stays open with what was typed");
    assert.deepEqual(s.skills.value.map((x) => x.id), ["1"]);
    assert.equal(s.saving.value, false);
  }
  assert.equal(reasonOf({ kind: "storage_failure" }, t.saveFailed), "The skill could not be saved.");
  assert.equal(reasonOf("plain words", t.saveFailed), "plain words");
});

test("loading fails before any success, a delete refused keeps the row, and the meta line names tools", async () => {
  let fail = true;
  const client = scripted({
    skills_list: () => { if (fail) throw { kind: "store_unavailable" }; return { skills: [skill("1", "Apple", { tools: ["task_note_add", "web_search"] })] }; },
    skills_delete: { refuse: { kind: "invalid_setting", key: "skill.id", reason: "there is no skill with that id" } },
  });
  const s = createSkillsStore(client, { texts: () => t });
  await s.load();
  assert.deepEqual([s.state.value, s.loadedOnce.value, s.error.value], ["failed", false, null]);
  fail = false;
  await s.load();
  assert.equal(s.loadedOnce.value, true);
  assert.equal(await s.remove("1"), false);
  assert.equal(s.error.value, "there is no skill with that id");
  assert.equal(s.skills.value.length, 1);
  client.call = async () => null;
  assert.equal(await s.remove("1"), true);
  assert.deepEqual(s.skills.value, []);

  const tools = [{ name: "web_search", title: "Search the web" }];
  assert.equal(skillMeta(skill("1", "A", { tools: ["task_note_add", "web_search"] }), ASSISTANTS, tools), "Ada · Task note add, Search the web");
  assert.equal(skillMeta(skill("1", "A"), ASSISTANTS, tools), "Ada");
  assert.equal(toolLabel(undefined, "fetch-page"), "Fetch page");
});
