// The string tables of the screens built so far, one per subject.
import { table } from "./language.js";
import nav from "./en/nav.js";
import appLock from "./en/app-lock.js";
import settings from "./en/settings.js";

export const navText = table(nav, "nav");
export const appLockText = table(appLock, "appLock");
export const settingsText = table(settings, "settings");
import chat from "./en/chat.js";
import threads from "./en/threads.js";

export const chatText = table(chat, "chat");
export const threadText = table(threads, "threads");
import commitments from "./en/commitments.js";

export const commitmentText = table(commitments, "commitments");
