// Every Urdu table, loaded as one file when the language is in use.
import device from "./device.js";
import nav from "./nav.js";
import appLock from "./app-lock.js";
import settings from "./settings.js";
import chat from "./chat.js";
import threads from "./threads.js";
import commitments from "./commitments.js";
import network from "./network.js";
import consent from "./consent.js";
import onboarding from "./onboarding.js";
import models from "./models.js";
import palette from "./palette.js";
import crash from "./crash.js";
import chatBar from "./chat-bar.js";
import answerFiles from "./answer-files.js";
import modelsScreen from "./models-screen.js";
import messageActions from "./message-actions.js";
import chatSettings from "./chat-settings.js";
import presets from "./presets.js";
import servers from "./servers.js";
import memory from "./memory.js";
import compare from "./compare.js";
import sidePanel from "./side-panel.js";
import artifacts from "./artifacts.js";
import documentSources from "./document-sources.js";
import documents from "./documents.js";

export default { device, nav, appLock, settings, chat, threads, commitments, network, consent, onboarding, models, palette, crash, chatBar, answerFiles, modelsScreen, messageActions, chatSettings, presets, servers, memory, compare, sidePanel, artifacts, documentSources, documents };
