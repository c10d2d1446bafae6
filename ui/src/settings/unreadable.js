// The settings whose saved value could not be read (an earlier version, or
// another device, left something this one cannot take): each reads as its
// default, and the page says which, by the name the person knows it by.
import { settingsText } from "../strings/tables/settings.js";
import { personalizeText } from "../strings/tables/personalize.js";
import { resetText } from "../strings/tables/reset.js";
import { serversText } from "../strings/tables/servers.js";
import { characterText } from "../strings/tables/character.js";
import { chatSettingsText } from "../strings/tables/chat-settings.js";
import { INDEX, shownLabel } from "./search-index.js";

// The switches that keep data on this computer: unreadable, each reads as
// its more private value rather than its default, and is named apart.
export const PRIVATE_WHEN_UNREADABLE = new Set([
  "localOnly", "checkForUpdates", "webSearch", "webSearchUnmasked", "sendPersonalDataUnmasked", "includeInDeviceBackup",
  "memoryInChats",
]);

// Every member the core can name as unreadable, and where its name is: a
// row of the settings search (named as that row shows), or the words of
// the control that sets it, or, for one the page draws no row for, its own
// name in the settings table.
const row = (id) => () => shownLabel(INDEX.find((e) => e.kind === "row" && e.id === id));
const own = (member) => () => settingsText.unreadableNames[member];
const LABELS = {
  theme: () => settingsText.appearance.theme, colourPack: () => settingsText.appearance.colour,
  themePack: () => settingsText.appearance.themePack, fontSize: () => settingsText.chatSection.textSize,
  sendKey: row("send-key"), defaultModel: row("default-model"), liveModel: row("voice-live-model"),
  idleUnloadMinutes: row("idle-unload"), localServer: row("local-server"), onboardingDone: own("onboardingDone"),
  termsAccepted: own("termsAccepted"), localOnly: own("localOnly"), webSearch: () => settingsText.privacy.webSearch,
  webSearchUnmasked: () => settingsText.privacy.mask, webSearchEndpoint: row("web-search-service"),
  keepRunningInMenuBar: row("keep-running"), checkForUpdates: row("about-updates"), quickCapture: row("quick-capture"),
  quickAsk: row("quick-ask"), quickAskAccel: own("quickAskAccel"), dueNotifications: row("due-notifications"),
  memoryCapture: () => personalizeText.memoryMode, memoryInChats: () => chatSettingsText.more.memory,
  language: () => settingsText.sections.general, memoryRecencyRanking: () => resetText.rankingLabel,
  engineKeepChatsReady: row("engine-keep-chats-ready"), engineReuseEarlierText: row("engine-reuse-earlier-text"),
  engineKeepToolCallsValid: row("engine-keep-tool-calls-valid"),
  sendPersonalDataUnmasked: own("sendPersonalDataUnmasked"), includeInDeviceBackup: own("includeInDeviceBackup"),
  crashReportOffer: row("crash-report-offer"), voiceReadAloud: row("voice-read-aloud"), chatFollowUps: row("chat-follow-ups"),
  voiceName: row("voice-name"), voiceByLang: row("voice-language"), voiceRate: row("voice-rate"),
  spokenLanguage: row("voice-spoken-language"), speechEngine: row("voice-speech-model"),
  modelThinking: () => chatSettingsText.more.thinking, modelThinkingEffort: own("modelThinkingEffort"),
  slowDefaultAnswered: own("slowDefaultAnswered"), assistantCharacter: own("assistantCharacter"),
  assistantCustomName: () => characterText.nameLabel, botStyle: () => characterText.styleLabel,
  walkOnChatBox: row("walk-on-chat-box"), memorySaveMode: () => personalizeText.memoryMode,
  syncFrequency: row("sync-frequency"), readAloud: row("voice-read-replies-aloud"),
  cloudProviders: () => serversText.title, quickPrompts: own("quickPrompts"), window: own("window"),
  interview: own("interview"), chatPack: own("chatPack"), speedRatePerGb: own("speedRatePerGb"),
};
export const LABELLED_MEMBERS = Object.keys(LABELS);

// The member's name in the page's language; undefined for one the table
// does not know (a newer version's).
export const settingLabel = (member) => (Object.hasOwn(LABELS, member) ? LABELS[member]() : undefined);

// Every member's name in the page's language.
export const settingLabels = () => Object.fromEntries(LABELLED_MEMBERS.map((m) => [m, settingLabel(m)]));

// `labels` maps a record member to its row's name in the page's language;
// a member without one is named as the app names it. `which` picks the
// members named: every one, or only the privacy switches ("private"), or
// only the others ("default").
export function unreadableNames(record, labels = {}, which = "all") {
  const listed = Array.isArray(record?.unreadable) ? record.unreadable : [];
  const names = [];
  for (const entry of listed) {
    const member = String(entry).split(":")[0].trim();
    if (!member) continue;
    if (which !== "all" && PRIVATE_WHEN_UNREADABLE.has(member) !== (which === "private")) continue;
    const name = labels[member] || member;
    if (!names.includes(name)) names.push(name);
  }
  return names;
}
