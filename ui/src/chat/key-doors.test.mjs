// node --test: in a DOM (jsdom), every button that reads a field just
// typed into, pressed by the pointer, acts only once the window's key fence
// is in, and then on the whole text, keys that came in after the press
// included; the press leaves the keyboard in the field; a press by key goes
// at once; a double click acts once.
import test from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import { importBundled, useWindowAsPage, settle, until, answerFromTable } from "../test-support/bundle.mjs";

const here = new URL(".", import.meta.url).pathname;
const dom = new JSDOM("<!doctype html><html lang=\"en\"><body><div id=\"root\"></div></body></html>", { pretendToBeVisual: true, url: "https://tolvar.localhost/" });
const { window } = dom;
// What the page asked the app for; the key fence is put at once, and its
// key handed to the page only when the test says.
const calls = [];
let fences = 0;
// What the app answers, where a screen needs more than nothing to draw.
const answers = {
  schedule_list: [], schedule_runs: [], webhooks_list: { webhooks: [], max: 10 }, mcp_servers_list: { servers: [], keychain: true },
  quick_prompts_get: "[]", servers_list: [],
  settings_get: { localServer: { enabled: false, port: 1337 }, webSearch: true, webSearchEndpoint: "https://search.example.org/search" },
  settings_set: { localServer: { enabled: false, port: 1337 }, webSearch: true, webSearchEndpoint: "https://search.example.org/search" },
  local_api_status: { running: false },
  providers_list: { providers: [{ id: "box", label: "Home box", baseUrl: "http://192.168.1.20:8080/v1", enabled: true, hasToken: false, models: ["small"] }] }, skills_list: { skills: [], limit: 50, maxInstructionsChars: 4000 },
  skills_save: (args) => ({ id: `skill-${calls.length}`, ...args.draft }),
  link_status: { name: "Desk", discoverable: false }, link_devices: [],
  // A report offered again from the recovery page, so the note opens at once.
  launch_flags: { flags: { web_search: true, image_generation: true } },
  assistants_list: [], tools_list: [],
  assistants_save: (args) => ({ ...args.assistant, id: `assistant-${calls.length}` }),
  models_installed: [{ id: "m1", name: "tiny model", ctxTrain: 32768, sizeBytes: 1e8, fit: "fits" }],
  models_settings_get: { ctxSize: 8192, gpuLayers: 5, threads: null, cacheType: "f16", flashAttn: false },
  crash_note_state: { version: "1.4.0", platform: "Linux x86_64", trigger: "recovery" },
  crash_note_preview: (args) => `Tolvar 1.4.0 stopped.\nNote: ${args.note}`,
  chat_pack_get: [],
  chat_set_chat_pack: (args) => args.presets,
  chat_threads_list: [{ id: "t9", title: "Trip plans", updatedAt: Date.now(), tags: [] }],
  chat_set_folder: (args) => ({ id: args.threadId, folder: args.folder }),
  local_api_keys_list: [],
  quick_ask_state: { threadId: null, messages: [], noModel: false },
  chat_thread_update: (args) => ({ id: args.id, title: args.title ?? "Old name", params: args.params }),
  memory_open_detail: { version: { memory_id: "mem1", content: "I live in Paris", kind: "sourced_fact", effective_from: "2026-01-01" }, use_in_answers: true },
  memory_history: [],
  // An answer read into one memory, saved at once.
  chat_remember_text: [{ candidateId: "q1", content: "I live in Lyon", memoryId: "mem2" }],
  // Replies that end as soon as they start, so the next send is not held.
  chat_send: (args) => endsAtOnce(args),
  chat_edit: (args) => endsAtOnce(args),
  // A new question each time: one asked before is not asked again.
  interview_next: () => ({ status: "question", text: `Where did you live ${["first", "next", "then", "after"][calls.length % 4]} (${calls.length})?` }),
};
function endsAtOnce(args) {
  const id = Number(String(args.onEvent).split(":").pop());
  setTimeout(() => {
    v.deliver(id, { index: 0, message: { type: "done", messageId: `a${calls.length}` } });
    v.deliver(id, { end: true, count: 1 });
  }, 0);
  return { userMessageId: `u${calls.length}` };
}
answerFromTable(window, answers, {
  onCall: (m) => {
    if (m.cmd === "plugin:window|key_fence") {
      fences += 1;
      return { ok: true };
    }
    calls.push(m);
    return undefined;
  },
  missing: () => ({ ok: null }),
});
useWindowAsPage(window);
// The page's one-time set-up: a double click's later presses only on what
// its first press landed on.
(await import("../components/later-presses.js")).keepLaterPressesInPlace(window);
// The web view has CSS.escape; jsdom has not.
globalThis.CSS = { escape: (text) => String(text).replace(/[^\w-]/g, (c) => `\\${c}`) };

const v = await importBundled(`
  export { render, h } from "preact";
  export { signal } from "@preact/signals";
  export { FolderBox } from "./thread-tags.jsx";
  export { AttachTray } from "./plus-menu.jsx";
  export { QuickAsk } from "../quick-ask/quick-ask.jsx";
  export { RememberSheet } from "../memory/remember-sheet.jsx";
  export { createMemoryStore } from "../memory/memory-store.js";
  export { KeysBlock, developerKeysStore } from "../settings/developer-keys.jsx";
  export { FeedbackNote } from "../settings/feedback-note.jsx";
  export { LockScreen } from "../shell/lock-screen.jsx";
  export { AppLockSection } from "../settings/applock-section.jsx";
  export { appLock } from "../app/root.jsx";
  export { SchedulesScreen } from "../schedules/schedules-screen.jsx";
  export { WebhooksBlock } from "../extensions/webhooks-block.jsx";
  export { ToolServersSection } from "../extensions/tool-servers-section.jsx";
  export { PromptLibrary } from "../prompts/prompt-library.jsx";
  export { promptsStore } from "../prompts/prompts.js";
  export { DeveloperSection } from "../settings/developer-section.jsx";
  export { ServersSection } from "../servers/servers-section.jsx";
  export { SkillsPanel } from "../skills/skills-panel.jsx";
  export { ReminderForm } from "../ledger/reminder-form.jsx";
  export { ledgerStore } from "../ledger/ledger-app.js";
  export { DevicesSection } from "../link/devices-section.jsx";
  export { CrashNoteDialog, crashNote } from "../crash/crash-note-dialog.jsx";
  export { PrivacySection } from "../settings/privacy-section.jsx";
  export { launchFlags } from "../ipc/client.js";
  export { ModelSettingsPage } from "../models/model-settings-page.jsx";
  export { modelsStore, modelSettings, hub } from "../models/stores.js";
  export { HubSearchScreen } from "../models/hub-search.jsx";
  export { ConsentDialog } from "../network/consent-dialog.jsx";
  export { consentStore } from "../network/stores.js";
  export { AssistantsView } from "../assistants/assistants-view.jsx";
  export { AssistantCard } from "../character/assistant-card.jsx";
  export { settingsStore } from "../state/settings.js";
  export { MemoryCard } from "../memory/memory-card.jsx";
  export { PictureDialog } from "../images/picture-card.jsx";
  export { picturesStore } from "../images/pictures-app.js";
  export { QuickAdd, HistoryRow } from "../today/today-screen.jsx";
  export { todayStore } from "../today/today-app.js";
  export { HelpSection, supportStore } from "../settings/help-section.jsx";
  export { LibraryRow } from "../models/library-tab.jsx";
  export { ThreadList } from "./thread-list.jsx";
  export { PresetChip } from "./preset-picker.jsx";
  export { BringSheet } from "../memory/bring-sheet.jsx";
  export { bringStore } from "../memory/interview-app.js";
  export { threadStore, chatStore } from "./chat-app.js";
  export { ChatSettings } from "./chat-settings.jsx";
  export { ProposalBlock, CommitmentCards } from "./proposal-cards.jsx";
  export { CommitmentCard as ReminderCard } from "../ledger/reminders-tab.jsx";
  export { BackupSection } from "../backup/backup-section.jsx";
  export { backupStore } from "../backup/backup-app.js";
  export { MemoryDetailPanel } from "../memory/memory-detail.jsx";
  export { memoryStore } from "../memory/memory-app.js";
  export { InterviewSheet } from "../memory/interview-sheet.jsx";
  export { interviewStore } from "../memory/interview-app.js";
  export { EraseSheet } from "../settings/recovery-section.jsx";
  export { createEraseStore } from "../settings/erase-store.js";
  export { Composer } from "./composer.jsx";
  export { deliver } from "../ipc/channel.js";
`, here);

// A field or button by its test id, or by its id as "#id".
const $ = (id) => window.document.querySelector(id.startsWith("#") ? id : `[data-testid=${id}]`);
const sent = (cmd, pick) => () => calls.filter((c) => c.cmd === cmd).map((c) => pick(c.args));
const type = (el, value) => {
  el.value = value;
  el.dispatchEvent(new window.Event("input", { bubbles: true }));
};
const press = (el, detail) => el.dispatchEvent(new window.MouseEvent("click", { bubbles: true, cancelable: true, detail }));
// The web view drops a pointer's click on a disabled button; jsdom hands it on.
const pointerPress = (el, detail) => !el.disabled && press(el, detail);
const fenceKey = () => {
  window.dispatchEvent(new window.KeyboardEvent("keydown", { key: "F20", bubbles: true, cancelable: true }));
  window.dispatchEvent(new window.KeyboardEvent("keyup", { key: "F20", bubbles: true, cancelable: true }));
};

const attached = [];
const tray = { openThreadId: v.signal("t1"), attachFile: async (file) => { attached.push(file); return { ok: true }; } };
const plus = { current: null };
const remembered = [];
const memory = v.createMemoryStore({
  call: async (cmd, args) => {
    if (cmd === "memory_check_chit_chat") remembered.push(args.content);
    return false;
  },
});

// The reminder form's fields, as the memory screen draws it.
const REMINDER_WHAT = "form-what";

let outboxWatched = false;

// A question the app asks before a request leaves, its words opened for
// editing, answered by `button`.
function consentRow(name, button, more = {}, question = { purpose: "other", host: "api.example.com", exactText: "What is due this week?" }) {
  return {
    name,
    draw: async () => {
      v.consentStore().receive({ requestId: `ask-${++named}`, ...question, editable: true });
      v.render(v.h(v.ConsentDialog, {}), root());
      await until(() => $("consent-edit"), "the question");
      $("consent-edit").click();
      await until(() => $("consent-text") && !$("consent-text").readOnly, "the words to edit");
    },
    field: "consent-text", button, ...more,
    acted: sent("network_consent_answer", (a) => a.text),
  };
}

// The composer of an open chat, sending a new question or, with `edited`
// (a question of the chat) open for editing, saving it as a new version.
function composerRow(name, edited) {
  return {
    name,
    draw: async () => {
      const chat = v.chatStore();
      await until(() => !chat.busy.peek(), "the last reply to end");
      chat.openThreadId.value = "t9";
      chat.messages.value = edited ? [edited] : [];
      chat.cancelEditing();
      if (edited) chat.startEditing(edited.id);
      v.render(v.h(v.Composer, { store: chat }), root());
      await until(() => $("composer-send") && (!edited || $("#composer-message").value === edited.content), "the composer");
    },
    field: "#composer-message", button: "composer-send", dimmedAt: "", texts: ["What colour is fresh gr", "What colour is fresh grass?"],
    keyed: "Tell me a joke",
    acted: sent(edited ? "chat_edit" : "chat_send", (a) => a.text),
  };
}

// Each door: how it is drawn, the field and button, and the text it acted
// on (null while it has not acted).
const doors = [
  {
    name: "the folder box's New folder",
    draw: async () => {
      v.render(v.h(v.FolderBox, { thread: { id: "t1", folder: null }, onClose: () => {} }), root());
      await settle();
      press($("folder-new"), 1);
      await until(() => $("folder-name"), "the name field");
    },
    field: "folder-name", button: "folder-new",
    acted: () => calls.filter((c) => c.cmd === "chat_set_folder").map((c) => c.args.folder),
  },
  {
    name: "the attach tray's Attach",
    draw: async () => {
      v.render(v.h(v.AttachTray, { store: tray, onClose: () => {}, onPaste: () => {}, plus }), root());
      await settle();
    },
    field: "attach-path", button: "attach-path-go", dimmedAt: "",
    acted: () => attached,
  },
  {
    name: "the remember sheet's Save",
    draw: async () => {
      memory.closeRemember();
      memory.openRemember();
      v.render(v.h(v.RememberSheet, { s: memory }), root());
      await until(() => $("remember-text"), "the sheet");
    },
    field: "remember-text", button: "remember-save", dimmedAt: "",
    acted: () => remembered,
  },
  {
    name: "the local API's Make key",
    draw: async () => {
      v.render(v.h(v.KeysBlock, { sharing: true, usable: true }), root());
      await v.developerKeysStore().load();
      await until(() => $("key-name") && $("key-make") && !$("key-make").disabled, "the key form");
    },
    field: "key-name", button: "key-make",
    acted: () => calls.filter((c) => c.cmd === "local_api_key_create").map((c) => c.args.name),
  },
  {
    name: "the feedback note's Review",
    draw: async () => {
      v.render(v.h(v.FeedbackNote, {}), root());
      await until(() => $("feedback-draft"), "the note");
    },
    field: "feedback-draft", button: "feedback-review-open",
    acted: sent("feedback_save", (a) => a.question),
  },
  {
    name: "the lock screen's Unlock",
    draw: async () => {
      v.render(v.h(v.LockScreen, { client: v.appLock() }), root());
      await until(() => $("lock-password"), "the password field");
    },
    field: "lock-password", button: "lock-unlock", dimmedAt: "",
    acted: sent("app_lock_unlock", (a) => a.password),
  },
  {
    name: "the app lock's Turn on",
    draw: async () => {
      await drawLock({ enabled: false, state: "unlocked", idleMinutes: 5 }, "#app-lock-switch");
      type($("#al-pw-a"), "Projects");
      await settle();
    },
    field: "#al-pw-b", button: "al-turn-on",
    // A password is eight characters at least, and the second the same as the first.
    keyed: "Projects",
    acted: sent("app_lock_enable", (a) => a.password),
  },
  {
    name: "the app lock's Turn off",
    draw: async () => {
      await drawLock({ enabled: true, state: "unlocked", idleMinutes: 5 }, "#app-lock-switch");
    },
    field: "#al-disable-pw", button: "al-turn-off",
    keyed: "Projects",
    acted: sent("app_lock_disable", (a) => a.current),
  },
  {
    name: "the app lock's new password",
    draw: async () => {
      await drawLock({ enabled: true, state: "unlocked", idleMinutes: 5 }, "#al-change-password");
      type($("#al-current-pw"), "Old words");
      await settle();
      type($("#al-new-pw-a"), "Projects");
      await settle();
    },
    field: "#al-new-pw-b", button: "al-save",
    // A password is eight characters at least, and the second the same as the first.
    keyed: "Projects",
    acted: sent("app_lock_change_password", (a) => a.password),
  },
  {
    name: "the schedule form's Save",
    draw: async () => {
      v.render(v.h(v.SchedulesScreen, {}), root());
      await until(() => $("schedules-add"), "the schedules");
      $("schedules-add").click();
      await until(() => $("schedule-name"), "the form");
    },
    field: "schedule-name", button: "schedule-save", dimmedAt: "",
    acted: sent("schedule_upsert", (a) => a.name),
  },
  {
    name: "the webhook form's Add",
    draw: async () => {
      v.render(v.h(v.WebhooksBlock, {}), root());
      await until(() => $("webhook-add") && !$("webhook-add").disabled, "the webhooks");
      $("webhook-add").click();
      await until(() => $("#webhook-url"), "the form");
      type($("#webhook-url"), "https://hooks.example.com/in");
    },
    field: "#webhook-name", button: "webhook-submit",
    acted: sent("webhook_add", (a) => a.webhook.name),
  },
  {
    name: "the tool server form's Add",
    draw: async () => {
      v.render(v.h(v.ToolServersSection, {}), root());
      await until(() => $("#mcp-address"), "the form");
      type($("#mcp-address"), "https://tools.example.com/mcp");
    },
    field: "#mcp-name", button: "mcp-add",
    acted: sent("mcp_server_add", (a) => a.server.name),
  },
  ...["qp-submit", "qp-duplicate"].map((button) => ({
    name: `the prompt library's ${button === "qp-submit" ? "Add" : "Duplicate"}`,
    draw: async () => {
      v.render(v.h(v.PromptLibrary, { onClose: () => {}, onUse: (p) => used.push(p.text) }), root());
      await until(() => $("qp-new-prompt") || $("qp-edit"), "the library");
      if (button === "qp-submit") {
        $("qp-new-prompt")?.click();
      } else {
        $("qp-edit").click();
      }
      await until(() => $("qp-text"), "the form");
      type($("qp-name"), `Name ${++named}`);
      await settle();
      before = new Set(prompts().map((p) => p.id));
    },
    field: "qp-text", button,
    acted: () => prompts().filter((p) => !before.has(p.id)).map((p) => p.text),
  })),
  {
    name: "the prompt library's Use now",
    draw: async () => {
      v.render(v.h(v.PromptLibrary, { onClose: () => {}, onUse: (p) => used.push(p.text) }), root());
      await until(() => $("qp-edit"), "a saved prompt");
      $("qp-edit").click();
      await until(() => $("qp-text"), "the form");
    },
    field: "qp-text", button: "qp-use-form",
    acted: () => used,
  },
  {
    name: "the chat server form's Add",
    draw: async () => {
      v.render(v.h(v.ServersSection, {}), root());
      await until(() => $("#server-address"), "the form");
      type($("#server-address"), "https://models.example.com/v1");
      await settle();
    },
    field: "#server-name", button: "server-add-button",
    acted: sent("providers_add", (a) => a.provider.label),
  },
  {
    name: "the skill form's Save",
    draw: async () => {
      v.render(v.h(v.SkillsPanel, { assistants: [{ id: "helper", name: "Helper" }], tools: [], onClose: () => {} }), root());
      // Once the panel has read the skills: its first draw comes before that.
      await until(() => calls.some((c) => c.cmd === "skills_list") && $("skill-new") && !$("skill-new").disabled, "the skills");
      await settle();
      $("skill-new").click();
      await until(() => $("#skill-instructions"), "the form");
      type($("#skill-instructions"), "Answer in one line.");
      await settle();
    },
    field: "#skill-name", button: "skill-save", dimmedAt: "",
    acted: sent("skills_save", (a) => a.draft.name),
  },
  {
    name: "the reminder form's Save",
    draw: async () => {
      v.ledgerStore().closeForm();
      v.ledgerStore().openForm();
      v.render(v.h(v.ReminderForm, { s: v.ledgerStore() }), root());
      await until(() => $(REMINDER_WHAT), "the form");
    },
    field: REMINDER_WHAT, button: REMINDER_WHAT.replace("what", "save"),
    acted: sent("ledger_record", (a) => a.what),
  },
  {
    name: "the device link's Connect",
    draw: async () => {
      v.render(v.h(v.DevicesSection, {}), root());
      await until(() => $("link-code-field") && !$("link-connect").disabled, "the connect row");
    },
    field: "link-code-field", button: "link-connect",
    // A code is twelve letters and digits; one cut short is refused as no code.
    texts: ["ABCD-EFGH", "ABCD-EFGH-JKMN"], keyed: "ABCD-EFGH-PQRS",
    acted: sent("link_pair_join", (a) => a.code),
  },
  ...[["crash-note-send", "crash_note_send"], ["crash-note-mail", "crash_note_mail"]].map(([button, cmd]) => ({
    name: `the crash note's ${button === "crash-note-send" ? "Send" : "Mail"}`,
    draw: async () => {
      await v.crashNote().load();
      v.crashNote().reopen();
      v.render(v.h(v.CrashNoteDialog, {}), root());
      await until(() => $("crash-note-note") && !$(button).disabled, "the note");
    },
    field: "crash-note-note", button,
    // The note, and the report that goes with it carries the same note.
    acted: sent(cmd, (a) => (a.text.endsWith(`Note: ${a.note}`) ? a.note : `a report of another note: ${a.text}`)),
  })),
  {
    name: "the web search's own address Save",
    draw: async () => {
      await v.settingsStore().load();
      await v.launchFlags.read();
      v.render(v.h(v.PrivacySection, {}), root());
      await until(() => $("#web-search-custom-url") && !$("web-search-custom-save").disabled, "the address field");
    },
    field: "#web-search-custom-url", button: "web-search-custom-save",
    texts: ["https://search.exa", "https://search.example.net/find"], keyed: "https://search.example.com/q",
    acted: sent("settings_set", (a) => a.patch.webSearchEndpoint),
  },
  {
    name: "model settings' Save",
    draw: async () => {
      const models = v.modelsStore();
      models.hardware.value = { state: "ready", value: { cores: 8, gpu: { name: "a graphics chip" }, unifiedMemory: false }, error: null };
      await models.loadInstalled();
      v.modelSettings().close();
      await v.modelSettings().open("m1");
      v.render(v.h(v.ModelSettingsPage, {}), root());
      await until(() => $("ms-layers"), "the layers slider");
    },
    // The slider's arrow keys: eleven steps taken, one in when Save was pressed.
    // Unchanged from the setting it was opened with.
    field: "ms-layers", button: "ms-save", dimmedAt: "5", texts: ["6", "16"], keyed: "9",
    acted: sent("models_settings_set", (a) => String(a.settings.gpuLayers)),
  },
  {
    name: "the model hub's Search",
    draw: async () => {
      v.hub.query.value = "";
      v.hub.result.value = { state: "idle" };
      v.render(v.h(v.HubSearchScreen, {}), root());
      await until(() => $("hub-search-input"), "the search field");
    },
    field: "hub-search-input", button: "hub-search-go", dimmedAt: "", texts: ["small code", "small code models"], keyed: "tiny chat",
    acted: sent("models_hub_search", (a) => a.text),
  },
  consentRow("the consent question's Allow once, its words edited", "consent-allow-once", { dimmedAt: "" }),
  {
    name: "the assistant editor's Create",
    draw: async () => {
      v.render(v.h(v.AssistantsView, {}), root());
      await until(() => calls.some((c) => c.cmd === "assistants_list") && $("assistant-new"), "the assistants");
      await settle();
      $("assistant-new").click();
      await until(() => $("#as-name"), "the editor");
    },
    field: "#as-name", button: "assistant-save", dimmedAt: "",
    acted: sent("assistants_save", (a) => a.assistant.name),
  },
  {
    name: "a chat server's Save token",
    draw: async () => {
      v.render(v.h(v.ServersSection, {}), root());
      await until(() => window.document.querySelector(".server-actions [aria-expanded]"), "the server");
      window.document.querySelector(".server-actions [aria-expanded]").click();
      await until(() => $("#server-token-box"), "the token field");
    },
    field: "#server-token-box", button: "server-token-save", dimmedAt: "",
    acted: sent("providers_set_token", (a) => a.token),
  },
  {
    name: "a memory card's Save",
    draw: async () => {
      const draft = v.signal("");
      // The card saves the draft it was last drawn with, as its screens pass it.
      const Card = () => {
        const text = draft.value;
        return v.h(v.MemoryCard, { id: "c1", testId: "mc", editing: true, draft: text, canSave: true,
          onDraft: (next) => { draft.value = next; }, onSave: () => { remembered.push(text); } });
      };
      v.render(v.h(Card, {}), root());
      await until(() => $("mc-draft-c1"), "the card's draft");
    },
    field: "mc-draft-c1", button: "mc-save-c1",
    acted: () => remembered,
  },
  {
    name: "the picture dialog's Make",
    draw: async () => {
      await v.launchFlags.read();
      v.picturesStore().close();
      assert.equal(v.picturesStore().open("make", "t1"), true, "the dialog opens");
      v.render(v.h(v.PictureDialog, {}), root());
      await until(() => $("picture-prompt"), "the dialog");
    },
    field: "picture-prompt", button: "picture-make", texts: ["A red fox", "A red fox in the snow"], keyed: "A lighthouse",
    acted: sent("images_make", (a) => a.prompt),
  },
  {
    name: "the crash note's Copy",
    draw: async () => {
      await v.crashNote().load();
      v.crashNote().reopen();
      v.render(v.h(v.CrashNoteDialog, {}), root());
      await until(() => $("crash-note-note") && !$("crash-note-copy").disabled, "the note");
    },
    field: "crash-note-note", button: "crash-note-copy",
    // What is copied is the report, which carries the note.
    acted: sent("plugin:clipboard-manager|write_text", (a) => a.text.split("Note: ")[1] ?? `a report with no note: ${a.text}`),
  },
  consentRow("the consent question's Always, its words edited", "consent-always"),
  {
    name: "this device's new name",
    draw: async () => {
      v.render(v.h(v.DevicesSection, {}), root());
      await until(() => $("link-rename") && !$("link-rename").disabled, "this device");
      $("link-rename").click();
      await until(() => $("#link-name-field"), "the name field");
    },
    field: "#link-name-field", button: "link-rename-save", dimmedAt: "", texts: ["Des", "Desk upstairs"], keyed: "Kitchen",
    acted: sent("link_set_name", (a) => a.name),
  },
  {
    name: "Today's Add",
    draw: async () => {
      v.ledgerStore().closeForm();
      v.render(v.h(v.QuickAdd, { s: v.todayStore() }), root());
      await until(() => $("today-add-text"), "the quick add");
    },
    // The sentence opens the reminder form with what it says.
    field: "today-add-text", button: "today-add-button", dimmedAt: "", texts: ["Call the", "Call the plumber"], keyed: "Water the plants",
    acted: () => (v.ledgerStore().form.peek().open ? [v.ledgerStore().form.peek().what] : []),
  },
  {
    name: "the chat history's Rename",
    draw: async () => {
      v.render(v.h("ul", {}, v.h(v.HistoryRow, { th: { id: "h1", title: "Old name" }, today: v.todayStore(), onOpen: () => {} })), root());
      await until(() => $("today-history-actions"), "the chat's row");
      $("today-history-actions").click();
      await until(() => window.document.querySelector("[role=menuitem]"), "its menu");
      window.document.querySelector("[role=menuitem]").click();
      await until(() => $("today-history-rename-input"), "the name field");
    },
    field: "today-history-rename-input", button: "today-history-rename-save",
    acted: sent("chat_thread_update", (a) => a.title),
  },
  ...["help-review-btn", "help-mail"].map((button) => ({
    name: `the support message's ${button === "help-mail" ? "Send by email" : "Review"}`,
    draw: async () => {
      const help = v.supportStore();
      help.closeForm();
      help.openForm();
      help.edit({ topic: "problem", anonymous: true });
      // The section watches the outbox for the whole run, every two minutes:
      // that watch is let go, so it does not keep the tests from ending.
      const kept = globalThis.setTimeout;
      if (!outboxWatched) globalThis.setTimeout = (...args) => { const timer = kept(...args); timer.unref?.(); return timer; };
      try {
        v.render(v.h(v.HelpSection, {}), root());
        const watched = (done) => (calls.some((c) => c.cmd === "support_pending") ? done() : kept(() => watched(done), 5));
        if (!outboxWatched) await new Promise(watched);
        outboxWatched = true;
      } finally {
        globalThis.setTimeout = kept;
      }
      await until(() => $("help-message"), "the message");
    },
    field: "help-message", button,
    texts: ["The app stops", "The app stops when I open a chat"], keyed: "Nothing opens after an update",
    // Review shows the message to send; the mail is made with it.
    acted: button === "help-mail"
      ? sent("support_mail_fallback", (a) => a.message)
      : () => (v.supportStore().step.peek() === "review" ? [v.supportStore().form.peek().message] : []),
  })),
  {
    name: "a model's new name",
    draw: async () => {
      const models = v.modelsStore();
      await models.loadInstalled();
      models.startRename("m1");
      v.render(v.h(v.LibraryRow, { model: models.model("m1") }), root());
      await until(() => $("rename-input"), "the name field");
    },
    field: "rename-input", button: "rename-save", dimmedAt: "", texts: ["tiny", "tiny chat model"], keyed: "my model",
    acted: sent("models_rename", (a) => a.name),
  },
  {
    name: "a new reply preset's Save",
    draw: async () => {
      v.render(v.h(v.PresetChip, {}), root());
      await until(() => $("preset-chip"), "the chip");
      $("preset-chip").click();
      await until(() => $("preset-new"), "the picker");
      $("preset-new").click();
      await until(() => $("preset-name"), "the form");
      type($("preset-instruction"), "Answer in one line.");
      await settle();
    },
    field: "preset-name", button: "preset-save", texts: ["Sho", "Short answers"], keyed: "Plain words",
    acted: sent("chat_set_chat_pack", (a) => a.presets.at(-1)?.name),
  },
  {
    name: "the bring-memories sheet's Review",
    draw: async () => {
      const bring = v.bringStore();
      bring.close();
      bring.open();
      bring.chooseApp("other");
      bring.next();
      v.render(v.h(v.BringSheet, { s: bring }), root());
      await until(() => $("bring-paste"), "the paste field");
    },
    field: "bring-paste", button: "bring-review", dimmedAt: "",
    texts: ["I live in Ly", "I live in Lyon and work as a nurse."], keyed: "I keep bees.",
    acted: sent("chat_bring_memories", (a) => a.text),
  },
  {
    name: "chat settings' Save",
    draw: async () => {
      await v.threadStore().refreshThreads();
      v.render(v.h(v.ChatSettings, { store: v.chatStore(), threadId: "t9", toggle: { current: null }, onClose: () => {}, onNotice: () => {} }), root());
      await until(() => $("chat-setting-maxTokens"), "the settings");
    },
    field: "chat-setting-maxTokens", button: "chat-settings-save", texts: ["10", "1024"], keyed: "512",
    acted: sent("chat_thread_update", (a) => String(a.params?.maxTokens)),
  },
  {
    name: "the commitment form's Save",
    draw: async () => {
      const memory = v.chatStore().memory;
      memory.suggestions.value = [];
      memory.onEvent({ type: "commitmentSuggestions", userMessageId: "u1", suggestions: [{ suggestionId: "p1", what: "Send the plan", toWhom: "Sam", dueDate: "2027-03-01" }] });
      memory.editSuggestion("p1");
      v.render(v.h(v.CommitmentCards, { messageId: "u1", memory }), root());
      await until(() => $("#commitment-p1-what"), "the form");
    },
    field: "#commitment-p1-what", button: "commitment-p1-save",
    acted: sent("chat_commitment_approve", (a) => a.what),
  },
  {
    name: "a memory conflict's Replace",
    draw: async () => {
      const memory = v.chatStore().memory;
      memory.proposals.value = [];
      memory.onEvent({ type: "proposals", userMessageId: "u1", proposals: [{ candidateId: "n1", content: "I live in Lyon", conflict: { memoryId: "mem1", text: "I live in Paris" } }] });
      v.render(v.h(v.ProposalBlock, { messageId: "u1", memory }), root());
      await until(() => $("proposal-replace-until-n1"), "the conflict");
    },
    // The date the old memory ends, its day typed last.
    field: "proposal-replace-until-n1", button: "proposal-replace-n1", texts: ["2026-05-0", "2026-05-04"], keyed: "2026-06-01",
    acted: sent("memory_keep_brought_version", (a) => a.endedAt?.slice(0, 10) ?? "no end date"),
  },
  {
    name: "a reminder note's Save",
    draw: async () => {
      const ledger = v.ledgerStore();
      ledger.startNote("k1");
      const entry = { commitment: { commitment_id: "k1", what: "Send the plan", to_whom: "Sam", due_date: "2027-03-01", direction: "i_owe", note: null }, flags: [] };
      v.render(v.h(v.ReminderCard, { s: ledger, entry }), root());
      await until(() => $("note-field"), "the note field");
    },
    field: "note-field", button: "note-save", dimmedAt: "",
    acted: sent("ledger_add_note", (a) => a.text),
  },
  {
    name: "backup's Start",
    draw: async () => {
      v.backupStore().everythingDone();
      v.render(v.h(v.BackupSection, {}), root());
      await until(() => $("backup-folder"), "the folder field");
    },
    field: "backup-folder", button: "backup-start", dimmedAt: "", texts: ["/home/me/Bac", "/home/me/Backups"], keyed: "/media/usb",
    acted: sent("backup_export", (a) => a.destination),
  },
  {
    name: "a memory correction's Save",
    draw: async () => {
      await v.memoryStore().openMemory("mem1", "correct");
      v.render(v.h(v.MemoryDetailPanel, {}), root());
      await until(() => $("memory-correct-text"), "the correction");
    },
    // Unchanged from the memory it corrects.
    field: "memory-correct-text", button: "memory-correct-save", dimmedAt: "I live in Paris", texts: ["I live in Ly", "I live in Lyon"], keyed: "I live in Nantes",
    acted: sent("memory_correct", (a) => a.content),
  },
  {
    name: "the interview's Continue",
    draw: openInterview,
    field: "interview-answer", button: "interview-continue", dimmedAt: "", texts: ["I live in Ly", "I live in Lyon"], keyed: "I keep bees.",
    acted: sent("chat_remember_text", (a) => a.text),
  },
  {
    name: "the interview's Save of a saved line",
    draw: async () => {
      const interview = await openInterview();
      type($("interview-answer"), "I live in Lyon");
      await settle();
      await interview.submit();
      await until(() => $("interview-line-edit-q1"), "the saved line");
      $("interview-line-edit-q1").click();
      await until(() => $("interview-line-draft-q1"), "the line's field");
    },
    field: "interview-line-draft-q1", button: "interview-line-save-q1", dimmedAt: "", texts: ["I live in Lyon, Fra", "I live in Lyon, France"], keyed: "I live in Lille",
    acted: sent("memory_correct", (a) => a.content),
  },
  consentRow("the web search question's Search, its words edited", "consent-search",
    { dimmedAt: "" }, { purpose: "web_search", host: "search.example.org", exactText: "weather this week" }),
  {
    name: "the erase confirmation's Erase",
    draw: async () => {
      // A store of its own, whose erase resets nothing the other rows hold.
      erased = [];
      const own = v.createEraseStore({ call: async (cmd) => { if (cmd === "data_wipe") erased.push(own.sheet.peek().typed); } });
      own.open();
      v.render(v.h(v.EraseSheet, { store: own }), root());
      await until(() => $("settings-wipe-input"), "the confirmation");
    },
    // Not the word asked for: it says so, and erases nothing.
    field: "settings-wipe-input", button: "settings-wipe-confirm", dimmedAt: "erase", texts: ["ERA", "ERASE"], keyed: "ERASE",
    refusal: "settings-wipe-refused",
    acted: () => erased,
  },
  composerRow("the composer's Send", null),
  composerRow("the composer's Save as new version", { id: "m-u1", role: "user", content: "What is due this week?", threadId: "t9" }),
  // The quick-ask window is a page of its own: once drawn, it sends the
  // page's network calls as that window does, where only consent answers
  // pass (a web question's preview is refused), so it is drawn last.
  {
    name: "the quick-ask window's Ask",
    draw: async () => {
      v.render(v.h(v.QuickAsk, {}), root());
      await until(() => calls.some((c) => c.cmd === "quick_ask_state"), "the window's state");
      await settle();
      // The window is one for the page: the question asked before is stopped.
      $("quick-ask-stop")?.click();
      await until(() => $("quick-ask-ask"), "the Ask button");
    },
    field: "quick-ask-field", button: "quick-ask-ask", dimmedAt: "",
    acted: () => calls.filter((c) => c.cmd === "quick_ask_ask").map((c) => c.args.text),
  },
];

const used = [];
let named = 0;
let erased = [];
const prompts = () => v.promptsStore().list.peek();
let before = new Set();

// The interview sheet opened anew on its first question.
async function openInterview() {
  const interview = v.interviewStore();
  await interview.close();
  await interview.open();
  v.render(v.h(v.InterviewSheet, { s: interview }), root());
  await until(() => $("interview-answer") && !$("interview-answer").disabled, "the question");
  return interview;
}

async function drawLock(status, opener) {
  v.appLock().status.value = status;
  v.render(v.h(v.AppLockSection, {}), root());
  await until(() => $(opener), "the app lock");
  $(opener).click();
  await settle();
}

const root = () => window.document.getElementById("root");
const reset = () => {
  v.render(null, root());
  calls.length = 0;
  attached.length = 0;
  remembered.length = 0;
  used.length = 0;
  before = new Set(prompts().map((p) => p.id));
};

// The field's whole text comes in while a press waits, and then the fence:
// the door acts once, on the whole text, and not before the fence.
async function restComeIn(door, whole) {
  type($(door.field), whole);
  await settle();
  assert.deepEqual(door.acted(), [], "it acted before the fence");
  fenceKey();
  await until(() => door.acted().length > 0, "the door to act");
  await settle();
  assert.deepEqual(door.acted(), [whole], "it acted once, on the whole text");
}

for (const door of doors) {
  test(`${door.name} pressed by pointer waits for the keys typed before the press`, async () => {
    reset();
    await door.draw();
    const [cut, whole] = door.texts ?? ["Proj", "Projects"];
    type($(door.field), cut);
    await settle();
    // The press leaves the keyboard in the field, where the keys still to come belong.
    $(door.field).focus();
    const down = new window.MouseEvent("mousedown", { bubbles: true, cancelable: true, button: 0, detail: 1 });
    $(door.button).dispatchEvent(down);
    assert.equal(down.defaultPrevented, true, "the press takes the keyboard from the field");
    const asked = fences;
    press($(door.button), 1);
    // A second press of a double click while the first still waits.
    press($(door.button), 2);
    await settle();
    assert.equal(fences, asked + 1, "the press asked for one fence");
    assert.deepEqual(door.acted(), [], "it acted before the keys typed before it were in");
    // The rest of the keys, typed before the press, come in after it.
    await restComeIn(door, whole);
    // A double click's second press that comes once the first has acted.
    const button = $(door.button);
    if (button) {
      press(button, 2);
      fenceKey();
      await settle(3);
      assert.deepEqual(door.acted(), [whole], "a double click acted twice");
    }
  });

  test(`${door.name} pressed by key goes at once`, async () => {
    reset();
    await door.draw();
    const text = door.keyed ?? "Notes";
    type($(door.field), text);
    await settle();
    const asked = fences;
    press($(door.button), 0);
    await until(() => door.acted().length > 0, "the door to act");
    assert.equal(fences, asked, "a press by key asked for a fence");
    assert.deepEqual(door.acted(), [text]);
  });

  // A button waiting for its field's text is drawn dimmed, not disabled: a
  // press that overtook the keys lands while it is still drawn so, and must
  // act on the whole text once they are in; with the text still empty (or
  // unchanged), it does nothing.
  if (door.dimmedAt !== undefined) {
    test(`${door.name}, dimmed while its field will not do, takes a press that came before the keys`, async () => {
      reset();
      await door.draw();
      type($(door.field), door.dimmedAt);
      await settle();
      const button = $(door.button);
      assert.equal(button.getAttribute("aria-disabled"), "true", "drawn as unavailable");
      assert.equal(button.tabIndex, -1, "out of the Tab order, as while it was disabled");
      press(button, 0);
      pointerPress(button, 1);
      fenceKey();
      await settle(3);
      assert.deepEqual(door.acted(), [], "it acted with nothing to act on");
      if (door.refusal) assert.ok($(door.refusal)?.textContent, "it did not say why it did nothing");
      const whole = door.keyed ?? (door.texts ?? [null, "Projects"])[1];
      pointerPress($(door.button), 1);
      await settle();
      await restComeIn(door, whole);
      if (door.refusal) assert.equal($(door.refusal), null, "the refusal stayed once the words were right");
    });
  }
}

// Enter typed before a press on Send, and handed to the page while the
// press waits, sends what came before it at once, as it would have with no
// press; the press then sends what came between them.
test("the composer's Enter typed before a press on Send sends in its place in the keys", async () => {
  reset();
  const door = doors.find((d) => d.name === "the composer's Send");
  await door.draw();
  const field = $(door.field);
  field.focus();
  type(field, "What is due");
  await settle();
  const enter = new window.KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true });
  await settle(2);
  press($(door.button), 1);
  await settle();
  field.dispatchEvent(enter);
  await until(() => door.acted().length > 0, "the Enter to send");
  assert.equal(enter.defaultPrevented, true, "the Enter went into the field as a new line");
  await until(() => !v.chatStore().busy.peek() && field.value === "", "the reply to end");
  type(field, "and when?");
  await settle();
  assert.deepEqual(door.acted(), ["What is due"]);
  fenceKey();
  await until(() => door.acted().length > 1, "the press to send");
  assert.deepEqual(door.acted(), ["What is due", "and when?"]);
});

// Stop takes Send's place under the pointer: a double click on Send sends
// once, and its second press (or a triple click's third), landing on Stop,
// leaves the reply running; a press of its own stops it. Each place: the
// door whose button Stop replaces, how its reply is held running (and let
// go), Stop's id, and whether the reply still runs.
const stopsInSendsPlace = [
  {
    door: "the composer's Send", stop: "composer-stop",
    hold: (held) => { answers.chat_send = (args) => { held(Number(String(args.onEvent).split(":").pop())); return { userMessageId: `u${calls.length}` }; }; },
    letGo: () => { answers.chat_send = endsAtOnce; },
    running: () => v.chatStore().busy.peek(),
  },
  {
    door: "the quick-ask window's Ask", stop: "quick-ask-stop",
    hold: (held) => { answers.quick_ask_ask = (args) => { held(Number(String(args.onEvent).split(":").pop())); return { messageId: "qa-held" }; }; },
    letGo: () => { delete answers.quick_ask_ask; },
    running: () => !!$("quick-ask-stop") && !calls.some((c) => c.cmd === "quick_ask_stop"),
  },
];
for (const place of stopsInSendsPlace) {
  test(`the later presses of a double or triple click on ${place.door} never stop the reply it sent`, async () => {
    reset();
    const door = doors.find((d) => d.name === place.door);
    await door.draw();
    let stream = null;
    place.hold((id) => { stream = id; });
    try {
      type($(door.field), "What is due?");
      await settle();
      press($(door.button), 0);
      await until(() => $(place.stop), "Stop in Send's place");
      press($(place.stop), 2);
      press($(place.stop), 3);
      await settle(3);
      assert.equal(place.running(), true, "a double or triple click's later press stopped the reply");
      press($(place.stop), 1);
      await until(() => !place.running(), "a press of its own to stop the reply");
    } finally {
      place.letGo();
      if (stream !== null) v.deliver(stream, { end: true, count: 0 });
      await settle();
    }
    assert.deepEqual(door.acted(), ["What is due?"]);
  });
}

// Each field saved when the focus leaves it: how it is drawn, the field,
// the two texts (cut short, whole) and what it saved.
const leavings = [
  {
    name: "the local API's port",
    draw: async () => {
      await v.settingsStore().load();
      v.render(v.h(v.DeveloperSection, {}), root());
      await until(() => $("local-api-port") && !$("local-api-port").disabled, "the port field");
    },
    field: "local-api-port", texts: ["133", "13370"],
    saved: sent("settings_set", (a) => a.patch.localServer?.port),
  },
  {
    name: "the assistant's name",
    draw: async () => {
      await v.settingsStore().load();
      v.render(v.h(v.AssistantCard, {}), root());
      await until(() => $("assistant-name"), "the name field");
    },
    field: "assistant-name", texts: ["Pip", "Pippa"],
    saved: sent("settings_set", (a) => a.patch.assistantCustomName),
  },
  {
    name: "a chat's new name in the chat list",
    draw: async () => {
      await v.threadStore().refreshThreads();
      v.render(v.h(v.ThreadList, {}), root());
      await until(() => $("thread-actions"), "the chat's row");
      $("thread-actions").click();
      await until(() => $("thread-rename"), "its menu");
      $("thread-rename").click();
      await until(() => $("thread-rename-input"), "the name field");
    },
    field: "thread-rename-input", texts: ["Trip to Ly", "Trip to Lyon in May"],
    saved: sent("chat_thread_update", (a) => a.title),
  },
];

// Where a press puts the focus, outside what is drawn.
const elsewhere = window.document.createElement("button");
elsewhere.textContent = "elsewhere";
window.document.body.append(elsewhere);
const keyDown = () => new window.KeyboardEvent("keydown", { key: "a", bubbles: true, cancelable: true });
const asNumber = (door, text) => (door.name.includes("port") ? Number(text) : text);

for (const door of leavings) {
  test(`${door.name}, left for a press elsewhere, saves its whole text once the keys typed before are in`, async () => {
    reset();
    await door.draw();
    const [cut, whole] = door.texts;
    $(door.field).focus();
    type($(door.field), cut);
    await settle();
    // A key typed before the focus left, handed to the page after.
    const late = keyDown();
    await settle(2);
    const asked = fences;
    elsewhere.focus();
    await settle();
    assert.equal(fences, asked + 1, "leaving asked for one fence");
    assert.deepEqual(door.saved(), [], "it saved before the keys typed before it were in");
    elsewhere.dispatchEvent(late);
    assert.equal(window.document.activeElement, $(door.field), "the late key went to the field");
    type($(door.field), whole);
    await settle();
    assert.deepEqual(door.saved(), []);
    fenceKey();
    await until(() => door.saved().length > 0, "the field to save");
    await settle();
    assert.deepEqual(door.saved(), [asNumber(door, whole)], "it saved once, the whole text");
    assert.equal(window.document.activeElement, elsewhere, "the focus went on where the press sent it");
  });

  test(`${door.name}, left with no keys owed, saves at the first key typed after and leaves that key where it went`, async () => {
    reset();
    await door.draw();
    const [, whole] = door.texts;
    $(door.field).focus();
    type($(door.field), whole);
    await settle();
    elsewhere.focus();
    await settle();
    assert.deepEqual(door.saved(), []);
    await settle(2);
    elsewhere.dispatchEvent(keyDown());
    await until(() => door.saved().length > 0, "the field to save");
    assert.deepEqual(door.saved(), [asNumber(door, whole)]);
    assert.equal(window.document.activeElement, elsewhere, "a key typed after the focus left was taken back to the field");
    // The fence asked for still comes, behind that key.
    fenceKey();
  });
}

// The lock's client asks again after a refused password; the page would
// stop it on leaving.
test.after(() => {
  v.render(null, root());
  v.appLock().stop();
});
