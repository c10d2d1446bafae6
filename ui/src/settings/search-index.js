// The settings search: an index of sections and single settings, and its
// ranking. The index is written in English, so a search word finds the same
// setting in every language; beside it each entry carries the words the page
// shows for it in the language in use, found where its English text sits in
// the string tables, so what a person reads on the page finds it too.

import { SECTION_IDS } from "./sections.js";
import { currentLanguage, englishOf, fill } from "../strings/language.js";
import { thisMachine } from "../strings/device.js";
import { settingsText } from "../strings/tables/settings.js";
import { personalizeText } from "../strings/tables/personalize.js";
import { voiceText } from "../strings/tables/voice.js";
import { engineSettingsText } from "../strings/tables/engine-settings.js";
import { modelSettingsText } from "../strings/tables/model-settings.js";
import { appLockText } from "../strings/tables/app-lock.js";
import { linkText } from "../strings/tables/link.js";
import { supportText } from "../strings/tables/support.js";
import { developerText } from "../strings/tables/developer.js";
import { devKeysText } from "../strings/tables/dev-keys.js";
import { extensionsText } from "../strings/tables/extensions.js";
import { helpAboutText } from "../strings/tables/help-about.js";
import { resetText } from "../strings/tables/reset.js";
import { shortcutKeysText } from "../strings/tables/shortcut-keys.js";
import { characterText } from "../strings/tables/character.js";
import { backupText } from "../strings/tables/backup.js";
import { serversText } from "../strings/tables/servers.js";
import { networkText } from "../strings/tables/network.js";
import { navText } from "../strings/tables/nav.js";
import { assistantsText } from "../strings/tables/assistants.js";

const DEVICE = "this device";

export const SECTION_LABELS = {
  general: "Language", appearance: "Appearance", chat: "Chat", shortcuts: "Shortcuts", voice: "Voice",
  personalize: "Personalize", performance: "Performance", models: "Engine", privacy: "Privacy",
  permissions: "Permissions", receipt: "Privacy receipt", applock: "App lock", export: "Backup", devices: "Sharing",
  cloud: "Servers", recovery: "Reset", developer: "Developer", advanced: "Advanced", tools: "Tool servers",
  apis: "APIs", help: "Help", feedback: "Feedback", about: "About",
};

const LEADS = {
  appearance: "Changes show at once and are kept for next time.",
  personalize: "Memory saving, assistant character, name, and guided interview.",
  privacy: "What Tolvar does with your data, in plain words.",
  permissions: "Tolvar only asks for a permission when you turn on the feature that needs it.",
  receipt: "What left through Tolvar today, or in one chat, as the ledger recorded it.",
  export: "Save everything Tolvar remembers to a folder you choose. The export is your backup.",
  recovery: "What Tolvar found when it started, and what needs you.",
  advanced: "Fine-tuning for how Tolvar uses what it knows, and a log of what it did. The defaults suit most people.",
  shortcuts: "Keys for a computer, or a tablet with a keyboard.",
  help: "Ask the Tolvar team for help. We answer by email.",
  feedback: "Tell us what went wrong or what you would change. Nothing is sent from this app.",
  apis: "Add an API from an OpenAPI file on this device. Its operations become tools a chat can use, and every call asks you first.",
  tools: "Connect a tool server and a chat can use its tools. Every use asks you first.",
  voice: "The voices Tolvar speaks with in live voice chat, when it reads aloud and in the interview. Choose one for each language. Only voices built into this device are used.",
  performance: "Speed, memory and heat of the model on this device.",
  cloud: "Chat servers you run yourself, on this device or your own network.",
  devices: "Share your models and memories with your own devices.",
};

const ALIASES = {
  general: "language & app language app general default",
  personalize: "personalize & memory character bot name avatar memory saving interview tolvar pip nova milo luma atlas",
  performance: "model performance speed tok/s tokens ttft latency memory ram heat thermal temperature guard unload",
  models: "models and engine model engine gguf runtime",
  privacy: "privacy & web search web search online mask personal data",
  permissions: "camera microphone notifications reminders downloads storage",
  receipt: "network activity connections log pdf receipt firewall block offline",
  export: "backup & export export backup save folder",
  devices: "model sharing sharing house your devices wi-fi wifi hotspot sync bluetooth",
  cloud: "your servers servers cloud remote provider endpoint",
  recovery: "reset & recovery reset recovery usage counts erase diagnostic delete wipe clear start over",
  developer: "developer tools developer api local server allow other apps share with local apps openai anthropic api key api keys token",
  tools: "tool server mcp model context protocol",
  apis: "api apis openapi rest http operations",
  help: "report an issue & feedback support report issue feedback help email anonymous",
  about: "about version build privacy notice terms licences",
};

const NO_HINT = ["general", "chat", "models", "applock", "developer", "about"];

// [id, section, label, hint], in the index's order.
const ROWS = [
  ["language", "general", "Language", "The words on the screen. Your chats and memories do not change."],
  ["start-screen", "general", "Start screen", "First tab when opening tolvar"],
  ["send-key", "general", "Send a message with", "The other key adds a new line."],
  ["quick-capture", "general", "Quick capture hotkey", "Press Ctrl+Shift+M anywhere to open Remember with the text you copied."],
  ["quick-ask", "shortcuts", "Quick ask", "Press a key combination anywhere to open a small ask window."],
  ["keep-running", "general", "Keep running in the system tray", "Closing the window hides Tolvar to the system tray instead of quitting."],
  ["default-model", "general", "Default model", "Used for new chats."],
  ["idle-unload", "general", "Unload the model after being idle", "How long without use before the model leaves memory."],
  ["due-notifications", "permissions", "Notifications", "Alerts you when reminders are due, schedules run, or model downloads finish"],
  ["theme-pack", "appearance", "Theme pack", "Each look sets its own colours, corners and glow.", null, `theme pack look skin ${Object.values(englishOf(settingsText).appearance.packs).join(" ")}`],
  ["theme", "appearance", "Theme", "Light, dark, or as this device is set."],
  ["colour", "appearance", "Accent colours", "Accent and surfaces."],
  ["memory-save-mode", "personalize", "Save to memory", "Always asks your permission in a compact bar before saving anything to Memory."],
  ["walk-on-chat-box", "personalize", "Walk on chat box", "Let the character stroll along the top of the chat input box."],
  ["font-size", "chat", "Text size", "How big the text is, in pixels."],
  ["chat-font", "chat", "Font", "The letters chats are written in: Source Sans 3, the system's or a serif."],
  ["reading-density", "chat", "Reading density", "Compact, comfortable or relaxed lines."],
  ["response-animation", "chat", "Response animation", "Smooth fade, line by line or instant."],
  ["chat-follow-ups", "chat", "Show follow-up suggestions", "After an answer, up to three short questions, made on this device."],
  ["chat-telemetry-hud", "chat", "Show live speed & memory details", "Tokens per second, time to first token, and active RAM use during replies."],
  ["voice-live-model", "voice", "Live voice model", "The model that answers in live voice chat."],
  ["voice-speech-model", "voice", "Speech recognition", "On-device speech transcription"],
  ["voice-spoken-language", "voice", "Spoken language", "Auto-detect follows your speech."],
  ["voice-read-replies-aloud", "voice", "Read replies aloud", "Speak replies automatically in voice and interview flows"],
  ["voice-read-aloud", "voice", "Read questions aloud", "Turn off to read each question instead of hearing it."],
  ["voice-language", "voice", "Voice language", ""],
  ["voice-name", "voice", "Voice", `Voices built into ${DEVICE}. Online voices are not listed.`],
  ["voice-more", "voice", "Add more voices", "To add one, use your system settings. Then come back here and the voice appears."],
  ["voice-rate", "voice", "Speaking speed", "How fast questions are read."],
  ["voice-sample", "voice", "Hear a sample", `If you hear nothing, check the sound on ${DEVICE}.`],
  ["perf-thermal-guard", "performance", "Thermal guard", "When this device gets critically hot, a streaming reply stops so it can cool down. Off, the chat only warns."],
  ["perf-idle-unload", "performance", "Unload when idle", "Free the model's memory after a time without use."],
  ["models-link", "models", "Library, downloads and engine settings", "Install, remove and tune models on the Models page."],
  ["models-show-larger", "models", "Show models larger than this device", "Off by default. Discover only lists models that fit this device's memory unless you turn this on."],
  ["model-settings", "models", "Model settings", "Context length, cache, threads and speed tests of each installed model."],
  ["engine-keep-chats-ready", "models", "Keep long chats ready", "Saves each chat's place on this device so coming back to a long chat answers sooner. Deleted with the chat."],
  ["engine-reuse-earlier-text", "models", "Reuse earlier text", "Speeds up replies that repeat earlier wording. Never changes the words."],
  ["engine-keep-tool-calls-valid", "models", "Keep tool calls valid", "Makes a tool's request always well formed, even on small models."],
  ["app-lock-switch", "applock", "App lock", "Off. Tolvar opens straight to your chats."],
  ["al-idle", "applock", "Lock after", `Time without use before Tolvar locks. Time ${DEVICE} sleeps counts too.`],
  ["al-password", "applock", "Password", ""],
  ["al-lock-now", "applock", "Lock now", ""],
  ["memory-capture", "personalize", "When Tolvar notices a fact", "Ask every time, or save automatically. Personal facts, such as health, money or other people, always ask first. Documents are always reviewed."],
  ["send-personal-data-unmasked", "privacy", "Send personal data unmasked outside web search", "Off. Names, emails, phone numbers, postal addresses and account numbers in chats, tool-server calls and support messages are replaced on this device first."],
  ["web-search", "privacy", "Web search", "Off. Nothing is searched."],
  ["web-search-service", "privacy", "Search service", "Where web searches are sent when you confirm them."],
  ["web-search-custom-url", "privacy", "Custom search URL", "Use an https:// address, or a local network http:// address such as a self-hosted SearXNG instance."],
  ["web-search-unmasked", "privacy", "Mask personal details before web search", "Strip personal names, phone numbers, and private memory before sending a web query"],
  ["restore", "export", "Restore from backup", "Bring your chats, memories, commitments and documents from a Tolvar backup zip file onto this device. No account is needed.", null, "restore import bring back zip archive"],
  ["device-backup", "privacy", "Include in device backups", "Off. Your device's backup leaves Tolvar out."],
  ["crash-report-offer", "privacy", "Offer to send a report after a crash", "On. Tolvar asks once after a crash and shows you every word before anything is sent."],
  ["perm-camera", "permissions", "Camera", "Used only when you take a photo to attach in Chat or scan a pairing QR code"],
  ["perm-microphone", "permissions", "Microphone", "Used only during voice dictation, Live voice talks, or the Get to know me interview"],
  ["notif-reminders", "permissions", "Reminders due", "Alerts when a reminder is due"],
  ["assistants-view", "chat", "Assistants", "Saved instructions you can start a chat from, each with its own defaults.", "#/assistants", "assistant assistants persona personas instructions system prompt bot"],
  ["schedules-view", "chat", "Schedules", "Tasks Tolvar runs by itself at the times you set.", "#/schedules", "schedule schedules scheduled tasks recurring repeat every day morning brief"],
  ["notif-schedules", "permissions", "Scheduled tasks", "When a schedule finishes"],
  ["network-activity", "privacy", "Network", "Every connection Tolvar made.", "#/network", "network activity connections firewall block all offline internet log"],
  ["notif-downloads", "permissions", "Model downloads", "When a download finishes"],
  ["devices-switch", "devices", "Share with your devices", "Let your own devices use this one's models."],
  ["devices-discoverable", "devices", "Discoverable on this Wi-Fi", "Off by default: invisible to unpaired devices on your Wi-Fi"],
  ["devices-connect", "devices", "Connect a device", "Pair a phone or tablet with a code."],
  ["sync-what", "devices", "What to sync", "Chats & memory, or chats, memory & files."],
  ["sync-mobile-data", "devices", "Sync over mobile data", "Chats and memory, chats, memory and files, or Wi-Fi only."],
  ["sync-frequency", "devices", "Sync frequency", "Automatic, every 15 minutes, or manual only."],
  ["memory-ranking", "advanced", "Memory ranking", "How Tolvar orders what it remembers for an answer."],
  ["help-contact", "help", "Contact support", "Write to us from here. You get a ticket number and a reply by email."],
  ["local-server", "developer", "Allow other apps on this device", "Only apps on this device can reach it. Other devices cannot."],
  ["local-api-port", "developer", "Port", "A number from 1024 to 65535. Change it only if another app already uses 1337."],
  ["app-logs", "developer", "Logs", "What Tolvar did on this device. No message text and nothing personal. Nothing here is sent anywhere."],
  ["developer-keys", "developer", "Keys", "Make a key for each app that uses your local models, or revoke one.", null, "api key api keys local api key token secret revoke"],
  ["developer-models", "developer", "Models apps can use", "Only models on this device. Apps cannot use models that are not installed here."],
  ["webhooks", "developer", "Webhooks", "Tell another program when something happens here.", null, "webhook callback"],
  ["about-updates", "about", "Check for updates automatically", "Tolvar looks for a new version and does not install one until you say so."],
  ["detailed-diagnostics", "developer", "Detailed diagnostics", "Records screen navigation, command timing, and errors locally. Never logs message text or secrets."],
  ["about-version", "about", "Version", "The version and build of this app."],
  ["about-not-in-build", "about", "What this build does not do", "Tool servers, pictures and signed updates are left out.", null, "mcp tool server"],
  ["about-licences", "about", "Open-source licences", "The open-source software Tolvar is built from, with each notice and licence. It works with no connection."],
  ["storage-protection", "about", "Storage protection", `Turn it on to make Tolvar check ${DEVICE} before storing anything.`],
  ["about-feedback", "about", "Feedback", "Write a note and save it as a file to send yourself."],
  ["erase", "recovery", `Erase everything on ${DEVICE}`, "Removes every chat, memory and setting from this device.", null, "erase delete wipe remove everything clear all data factory reset start over"],
];

// Rows whose on-screen element has another id.
const ROW_ELEMENT = { "memory-capture": "memory-save-mode" };

export function buildIndex() {
  const out = SECTION_IDS.map((id) => ({
    id, section: id, label: SECTION_LABELS[id], hint: NO_HINT.includes(id) ? "" : LEADS[id] ?? "", kind: "section",
    ...(ALIASES[id] ? { aliases: ALIASES[id] } : {}),
  }));
  for (const [id, section, label, hint, route, aliases] of ROWS) {
    out.push({ id, section, label, hint, kind: "row", ...(route ? { route } : {}), ...(aliases ? { aliases } : {}) });
  }
  return out;
}

export const INDEX = buildIndex();

export function normalise(text) {
  return String(text ?? "").trim().toLowerCase().replace(/[‘’‚‛ʼ′]/g, "'").replace(/[“”„‟″]/g, '"');
}

// What a search compares: marks dropped as well, so "general" finds
// "Général" and an Arabic word finds its vowelled spelling.
const folded = (text) => normalise(text).normalize("NFD").replace(/\p{M}/gu, "");

// The tables that hold the words of the settings page, settings first: where
// one English text sits in several, the first gives the shown label.
const PAGE_TABLES = [
  settingsText, personalizeText, voiceText, engineSettingsText, modelSettingsText, appLockText, linkText, supportText,
  developerText, devKeysText, extensionsText, helpAboutText, resetText, shortcutKeysText, characterText, backupText,
  serversText, networkText, navText, assistantsText,
];
const asIndexed = (text) => normalise(String(text).replace(/\{device\}/g, DEVICE));

// Rows the page draws under other words than the index's own: the table and
// the keys of their label and hint.
const DRAWN_AS = {
  "memory-ranking": [resetText, ["rankingLabel"], ["rankingHint"]],
  "perf-idle-unload": [settingsText, ["general", "idleUnload"], ["general", "idleUnloadHint"]],
  "devices-switch": [linkText, ["switchLabel"]],
  "devices-connect": [linkText, ["codeLabel"]],
};

let placesOfEnglish = null;
// English text → every [table, path] that holds it; built on the first search.
function places() {
  if (placesOfEnglish) return placesOfEnglish;
  placesOfEnglish = new Map();
  const walk = (value, shown, path) => {
    if (typeof value === "string") {
      const key = asIndexed(value);
      if (!placesOfEnglish.has(key)) placesOfEnglish.set(key, []);
      placesOfEnglish.get(key).push([shown, path]);
    } else if (value && typeof value === "object") {
      for (const [k, v] of Object.entries(value)) walk(v, shown, [...path, k]);
    }
  };
  for (const shown of PAGE_TABLES) walk(englishOf(shown), shown, []);
  return placesOfEnglish;
}

function textAt(shown, path) {
  let value = shown;
  for (const key of path) value = value?.[key];
  return typeof value === "string" ? fill(value, { device: thisMachine() }) : "";
}

const shownTexts = (english) => (english ? places().get(asIndexed(english)) ?? [] : []).map(([shown, path]) => textAt(shown, path)).filter(Boolean);

// Per language: entry → {label, words} as the page shows them.
const pageWordsByLanguage = new Map();
function pageWords(entry) {
  const code = currentLanguage();
  if (!pageWordsByLanguage.has(code)) pageWordsByLanguage.set(code, new Map());
  const cache = pageWordsByLanguage.get(code);
  if (!cache.has(entry)) {
    const drawn = entry.kind === "row" ? DRAWN_AS[entry.id] : null;
    const labels = entry.kind === "section" ? [settingsText.sections[entry.section], ...shownTexts(entry.label)]
      : drawn ? [textAt(drawn[0], drawn[1])] : shownTexts(entry.label);
    const own = [...labels, ...shownTexts(entry.hint), drawn?.[2] ? textAt(drawn[0], drawn[2]) : "", settingsText.sections[entry.section]];
    if (entry.route) own.push(settingsText.routeRows[entry.route.slice(2)] ?? "");
    cache.set(entry, { label: labels[0] ?? entry.label, words: folded(own.join(" ")) });
  }
  return cache.get(entry);
}

// The label a result shows, in the language in use.
export function shownLabel(entry) {
  return pageWords(entry).label;
}

const HANDHELD_ONLY_OFF = ["quick-capture", "quick-ask", "keep-running", "devices-switch"];
const WEB_SEARCH_ROWS = ["web-search", "web-search-service", "web-search-custom-url", "web-search-unmasked"];

// env: {device ("computer", "tablet", "phone"), mac, flagOn}.
export function applies(entry, { device = "computer", mac = false, flagOn = () => false } = {}) {
  const handheld = device !== "computer";
  if (handheld && (HANDHELD_ONLY_OFF.includes(entry.id) || (entry.kind === "section" && ["tools", "shortcuts"].includes(entry.id)))) return false;
  if (handheld && entry.kind === "row" && entry.section === "shortcuts") return false;
  if (device === "phone" && entry.id === "send-key") return false;
  if (entry.id === "storage-protection" && (handheld || !mac)) return false;
  // The device backup switch is drawn on the Mac only.
  if (entry.id === "device-backup" && !mac) return false;
  if (entry.section === "tools" && !flagOn("mcp_oauth")) return false;
  if (WEB_SEARCH_ROWS.includes(entry.id) && !flagOn("web_search")) return false;
  if ((entry.id === "notif-schedules" || entry.id === "schedules-view") && !flagOn("schedules")) return false;
  return true;
}

function labelRank(label, query, words) {
  if (label === query) return 0;
  if (label.startsWith(query)) return 1;
  return words.every((w) => label.includes(w)) ? 2 : -1;
}

function rankOf(entry, query, words) {
  const label = folded(entry.label);
  const page = pageWords(entry);
  const ranks = [labelRank(label, query, words), labelRank(folded(page.label), query, words)].filter((r) => r >= 0);
  if (ranks.length) return Math.min(...ranks);
  const hay = [label, folded(entry.hint), folded(SECTION_LABELS[entry.section]), folded(entry.aliases), page.words].join(" ");
  return words.every((w) => hay.includes(w)) ? 3 : -1;
}

// The best eight matches, ranked, before repeats are removed.
export function search(query, env = {}, index = INDEX) {
  const q = folded(query);
  if (q === "") return [];
  const words = q.split(/\s+/);
  const found = [];
  index.forEach((entry, at) => {
    if (!applies(entry, env)) return;
    const rank = rankOf(entry, q, words);
    if (rank >= 0) found.push({ entry, rank, at });
  });
  found.sort((a, b) => a.rank - b.rank || (a.entry.kind === b.entry.kind ? 0 : a.entry.kind === "row" ? -1 : 1) || a.at - b.at);
  return found.slice(0, 8).map((f) => ({ ...f.entry, rank: f.rank }));
}

// The results as shown: one per section and label.
export function withoutRepeats(results) {
  const seen = new Set();
  return results.filter((r) => {
    const label = normalise(r.label);
    const sectionLabel = normalise(SECTION_LABELS[r.section]);
    const key = `${r.section}|${label === sectionLabel ? "" : sectionLabel}|${label}`;
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
}

// The ids a search leaves in the section list: sections, and route rows by
// their list id.
export function matchingIds(results) {
  const ids = new Set();
  for (const r of results) ids.add(r.route ? (r.route === "#/network" ? "network" : r.route.slice(2)) : r.section);
  return ids;
}

// Where a jump goes: {hash} for a route, else {section, element} with the
// element id to mark (null for a section).
export function jumpTarget(entry) {
  if (entry.route) return { hash: entry.route };
  if (entry.kind === "section") return { hash: `#/settings/${entry.section}`, section: entry.section, element: null };
  return { hash: `#/settings/${entry.section}`, section: entry.section, element: `${ROW_ELEMENT[entry.id] ?? entry.id}-row` };
}
