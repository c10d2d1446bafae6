// Every Arabic table, loaded as one file when the language is in use.
import device from "./device.js";
import nav from "./nav.js";
import appLock from "./app-lock.js";
import settings from "./settings.js";
import chat from "./chat.js";
import threads from "./threads.js";
import commitments from "./commitments.js";

export default { device, nav, appLock, settings, chat, threads, commitments };
