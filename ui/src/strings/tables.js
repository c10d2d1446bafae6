// The string tables of the screens built so far, one per subject.
import { table } from "./language.js";
import nav from "./en/nav.js";
import appLock from "./en/app-lock.js";
import settings from "./en/settings.js";
import chat from "./en/chat.js";
import threads from "./en/threads.js";
import commitments from "./en/commitments.js";
import network from "./en/network.js";
import consent from "./en/consent.js";
import onboarding from "./en/onboarding.js";
import models from "./en/models.js";
import palette from "./en/palette.js";
import crash from "./en/crash.js";
import chatBar from "./en/chat-bar.js";

export const navText = table(nav, "nav");
export const appLockText = table(appLock, "appLock");
export const settingsText = table(settings, "settings");
export const chatText = table(chat, "chat");
export const threadText = table(threads, "threads");
export const commitmentText = table(commitments, "commitments");
export const networkText = table(network, "network");
export const consentText = table(consent, "consent");
export const onboardingText = table(onboarding, "onboarding");
export const modelsText = table(models, "models");
export const paletteText = table(palette, "palette");
export const crashText = table(crash, "crash");
export const chatBarText = table(chatBar, "chatBar");
