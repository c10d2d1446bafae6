// The window's one link store and one sync store on the app's client, tied
// together: a new pairing asks the sync question, a removal forgets the peer.
import { linkClient } from "../ipc/client.js";
import { linkText } from "../strings/tables.js";
import { deviceClass } from "../platform/device.js";
import { createLinkStore } from "./link-store.js";
import { createSyncStore } from "./sync-store.js";
import { onLanguageChange } from "../strings/language.js";

let link = null;
let sync = null;

export function syncStore() {
  if (!sync) sync = createSyncStore(linkClient, { texts: () => linkText, linkDevices: () => linkStore().devices.peek() });
  return sync;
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
