// Device phrases: "this computer", "your iPad", and the platform's own name
// for the machine where a sentence needs it.
import { table, fill } from "./language.js";
import english from "./en/device.js";
import { deviceKind } from "../platform/device.js";

const t = table(english, "device");
const KIND_KEY = { computer: "Computer", iPhone: "IPhone", iPad: "IPad", phone: "Phone", tablet: "Tablet" };

export function devicePhrase(form, kind = deviceKind) {
  return t[form + (KIND_KEY[kind] || "Computer")];
}

export const thisDevice = (kind) => devicePhrase("this", kind);
export const yourDevice = (kind) => devicePhrase("your", kind);
export const theDevice = (kind) => devicePhrase("the", kind);
export const deviceNoun = (kind) => devicePhrase("noun", kind);

export function possessive(kind, capital = false) {
  const text = fill(t.possessive, { device: yourDevice(kind) });
  return capital ? text.charAt(0).toUpperCase() + text.slice(1) : text;
}

// On a computer the system's own word; elsewhere like this-device.
export function thisMachine(kind = deviceKind, platform = typeof navigator === "undefined" ? "" : navigator.platform || "") {
  if (kind !== "computer") return thisDevice(kind);
  if (/Mac/.test(platform)) return t.thisMac;
  if (/Win/.test(platform)) return t.thisPc;
  return t.thisComputer;
}

// A sentence written for a computer, said of this device.
export function forDevice(sentence, kind = deviceKind) {
  if (kind === "computer") return sentence;
  return sentence.replace(/\bcomputer\b/g, english["noun" + KIND_KEY[kind]]);
}

// No biometric unlock on this platform: no name.
export function biometricName() {
  return null;
}
