// The page's one network store and one consent state.
import { networkClient, invoke } from "../ipc/client.js";
import { KEYS, write } from "../state/storage.js";
import { consentText } from "../strings/tables/consent.js";
import { networkText } from "../strings/tables/network.js";
import { onLanguageChange } from "../strings/language.js";
import { createConsentStore } from "./consent-store.js";
import { createNetworkStore } from "./network-store.js";

let consent = null;
let network = null;

export function consentStore() {
  if (!consent) {
    consent = createConsentStore(networkClient, () => consentText);
    onLanguageChange(() => consent.clearNotices());
  }
  return consent;
}

export function networkStore() {
  if (!network) {
    network = createNetworkStore({
      ...networkClient,
      downloadsFolder: () => invoke("plugin:path|download_dir"),
      saveDialog: (options) => invoke("plugin:dialog|save", { options }),
      markPrivacySeen: () => write(KEYS.todayPrivacySeen, "1"),
    }, { answered: consentStore().answered, texts: () => networkText });
    onLanguageChange(() => network.clearNotices());
  }
  return network;
}
