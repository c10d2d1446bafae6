// The assistant character's preferences: kept in this web view so the first
// paint knows them, and overridden by the settings record whenever it loads.
// The drawing itself reads these signals.
import { signal } from "@preact/signals";
import { KEYS, read, readChoice, remove, write } from "./storage.js";

export const CHARACTERS = [
  { id: "pip", name: "Tolvar" },
  { id: "nova", name: "Nova" },
  { id: "milo", name: "Milo" },
  { id: "luma", name: "Luma" },
  { id: "atlas", name: "Atlas" },
];
const IDS = [...CHARACTERS.map((c) => c.id), "custom"];
const STYLES = ["full", "head", "off"];
export const NAME_MAX = 32;

export const characterOf = (value) => (IDS.includes(value) ? value : "pip");
export const styleOf = (value) => (STYLES.includes(value) ? value : "full");

// Control characters out, trimmed, at most 32 characters (not bytes); empty is none.
export function cleanName(text) {
  if (typeof text !== "string") return null;
  const kept = [...text.replace(/[\u0000-\u001f\u007f]/g, "").trim()].slice(0, NAME_MAX).join("").trimEnd();
  return kept === "" ? null : kept;
}

// The custom character is named like pip.
export const ownName = (character) => CHARACTERS.find((c) => c.id === character)?.name ?? CHARACTERS[0].name;
export const displayNameOf = (character, customName) => cleanName(customName) ?? ownName(character);

export const character = signal(characterOf(read(KEYS.botCharacter)));
export const customName = signal(cleanName(read(KEYS.botCustomName)));
export const botStyle = signal(readChoice(KEYS.botStyle, STYLES, "full"));
export const walkOnChatBox = signal(read(KEYS.botWalk) !== "false");
// A picked photo's address lives in memory only.
export const customPhoto = signal(null);

export function setCharacter(value) {
  character.value = characterOf(value);
  write(KEYS.botCharacter, character.value);
}
export function setCustomName(value) {
  customName.value = cleanName(value);
  if (customName.value === null) remove(KEYS.botCustomName);
  else write(KEYS.botCustomName, customName.value);
}
export function setBotStyle(value) {
  botStyle.value = styleOf(value);
  write(KEYS.botStyle, botStyle.value);
}
export function setWalkOnChatBox(value) {
  walkOnChatBox.value = !!value;
  write(KEYS.botWalk, value ? "true" : "false");
}

// The settings record overrides what this view kept.
export function takeCharacter(record) {
  if ("assistantCharacter" in record) setCharacter(record.assistantCharacter);
  if ("assistantCustomName" in record) setCustomName(record.assistantCustomName);
  if ("botStyle" in record) setBotStyle(record.botStyle);
  if ("walkOnChatBox" in record) setWalkOnChatBox(record.walkOnChatBox !== false);
}
