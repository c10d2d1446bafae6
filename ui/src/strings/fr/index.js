// Every French table, loaded as one file when the language is in use.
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
import proposals from "./proposals.js";
import tools from "./tools.js";
import developer from "./developer.js";
import helpAbout from "./help-about.js";
import devKeys from "./dev-keys.js";
import support from "./support.js";
import engineSettings from "./engine-settings.js";
import documents from "./documents.js";
import today from "./today.js";
import modelSettings from "./model-settings.js";
import performance from "./performance.js";
import interview from "./interview.js";
import bring from "./bring.js";
import schedules from "./schedules.js";
import assistants from "./assistants.js";
import people from "./people.js";
import skills from "./skills.js";
import prompts from "./prompts.js";

import agent from "./agent.js";
import extensions from "./extensions.js";

import backup from "./backup.js";
import pictures from "./pictures.js";
import reset from "./reset.js";
import shortcutKeys from "./shortcut-keys.js";
import link from "./link.js";

import voice from "./voice.js";

import personalize from "./personalize.js";

import character from "./character.js";
import quickAsk from "./quick-ask.js";
import errors from "./errors.js";

export default { device, nav, appLock, settings, chat, threads, commitments, network, consent, onboarding, models, palette, crash, chatBar, answerFiles, modelsScreen, messageActions, chatSettings, presets, servers, memory, compare, sidePanel, artifacts, documentSources, proposals, tools, developer, helpAbout, devKeys, support, engineSettings, documents, today, modelSettings, performance, interview, bring, schedules, assistants, people, skills, prompts, agent, extensions, backup, pictures, reset, shortcutKeys, link, voice, personalize, character, quickAsk, errors };

