// The window's one link store and one sync store on the app's client, tied
// together: a new pairing asks the sync question, a removal forgets the peer.
import { linkClient } from "../ipc/client.js";
import { linkText } from "../strings/tables/link.js";
import { deviceClass } from "../platform/device.js";
import { createLinkStore } from "./link-store.js";
import { createSyncStore } from "./sync-store.js";
import { onLanguageChange } from "../strings/language.js";
import { Channel } from "../ipc/channel.js";

let link = null;
let sync = null;

export function syncStore() {
  if (!sync) {
    sync = createSyncStore(linkClient, { texts: () => linkText, linkDevices: () => linkStore().devices.peek() });
    followSyncEvents();
  }
  return sync;
}

// The app says when sync's state changed; every part of the page that shows
// it hears that as one window event. A build without sync offers no channel.
function followSyncEvents() {
  if (typeof window === "undefined") return;
  const channel = new Channel();
  channel.onmessage = (message) => {
    if (message?.event === "sync-status-changed") window.dispatchEvent(new CustomEvent("sync-status-changed"));
  };
  Promise.resolve(linkClient.call("sync_events", { onEvent: channel })).catch(() => {});
}

export function linkStore() {
  if (!link) {
    link = createLinkStore(linkClient, {
      texts: () => linkText,
      kind: () => deviceClass,
      onPaired: (device) => { syncStore().ask(device); },
      onRemoved: (device) => { syncStore().forgetRemoved(device); },
    });
  }
  return link;
}

// Sentences already made are in the old language: they go.
onLanguageChange(() => {
  if (link) {
    link.message.value = null;
    link.note.value = null;
    link.error.value = null;
  }
  if (sync) {
    sync.error.value = null;
    sync.removed.value = null;
  }
});
