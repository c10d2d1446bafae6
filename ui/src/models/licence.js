// Accepted licences: a note on this device, per model id, that the person
// accepted a licence that limits use. The sheet that asks reads
// `licenceQuestion` and answers it.
import { signal } from "@preact/signals";
import { KEYS, read, write } from "../state/storage.js";

export const licenceQuestion = signal(null);

export function acceptedLicences(text = read(KEYS.licencesAccepted)) {
  try {
    const value = JSON.parse(text ?? "{}");
    return value && typeof value === "object" && !Array.isArray(value) ? value : {};
  } catch {
    return {};
  }
}

export const licenceAccepted = (id) => !!acceptedLicences()[id];

// Resolves true once accepted (and noted), false when closed.
export function askLicence(entry, now = () => Date.now()) {
  const before = typeof document === "undefined" ? null : document.activeElement;
  return new Promise((resolve) => {
    licenceQuestion.value = {
      entry,
      answer: (yes) => {
        licenceQuestion.value = null;
        if (yes) write(KEYS.licencesAccepted, JSON.stringify({ ...acceptedLicences(), [entry.id]: { licence: entry.licence ?? "", at: now() } }));
        if (before && before.isConnected) before.focus?.();
        resolve(!!yes);
      },
    };
  });
}
