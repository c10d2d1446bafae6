// The assistant character's preferences: which character, its name, how
// much of it shows, whether it walks on the chat box and where it is
// pinned. Read from the web view's storage once, when the store is made;
// the settings record overrides them whenever it loads, and only valid
// values are taken from it. The custom photo lives in memory only, as
// a data address of a picture.
import { signal, batch } from "@preact/signals";
import { characterPort } from "../state/settings.js";
import { KEYS, read, readFlag, write, remove } from "../state/storage.js";
import { normalizeChoice, normalizeStyle, cleanCustomName, clampWalkerX, displayName, CHOICES, STYLES } from "./character-rules.js";

function storedPin(storage) {
  const raw = read(KEYS.botPinnedX, storage);
  if (raw === null || raw.trim() === "") return null;
  const x = Number(raw);
  return Number.isFinite(x) ? clampWalkerX(x) : null;
}

export function createCharacterStore(storage) {
  const s = {
    character: signal(normalizeChoice(read(KEYS.botCharacter, storage))),
    customName: signal(cleanCustomName(read(KEYS.botCustomName, storage))),
    style: signal(normalizeStyle(read(KEYS.botStyle, storage))),
    walkOnChatBox: signal(readFlag(KEYS.botWalk, true, storage) !== false),
    pinnedX: signal(storedPin(storage)),
    customPhotoUrl: signal(null),
  };

  s.name = () => displayName(s.character.value, s.customName.value);

  s.setCharacter = (value) => {
    const v = normalizeChoice(value);
    s.character.value = v;
    write(KEYS.botCharacter, v, storage);
  };
  s.setCustomName = (value) => {
    const v = cleanCustomName(value);
    s.customName.value = v;
    if (v === null) remove(KEYS.botCustomName, storage);
    else write(KEYS.botCustomName, v, storage);
  };
  s.setStyle = (value) => {
    const v = normalizeStyle(value);
    s.style.value = v;
    write(KEYS.botStyle, v, storage);
  };
  s.setWalkOnChatBox = (on) => {
    s.walkOnChatBox.value = !!on;
    write(KEYS.botWalk, on ? "true" : "false", storage);
  };
  // A number is clamped to the walker's range and pinned; null unpins.
  s.setPinnedX = (x) => {
    if (typeof x === "number" && Number.isFinite(x)) {
      const v = clampWalkerX(x);
      s.pinnedX.value = v;
      write(KEYS.botPinnedX, String(v), storage);
    } else {
      s.pinnedX.value = null;
      remove(KEYS.botPinnedX, storage);
    }
  };
  s.setCustomPhoto = (url) => {
    s.customPhotoUrl.value = typeof url === "string" && url.startsWith("data:image/") ? url : null;
  };

  // The settings record's fields, each only when present and valid.
  s.take = (record) => {
    if (!record || typeof record !== "object") return;
    batch(() => {
      if (CHOICES.includes(record.assistantCharacter)) s.setCharacter(record.assistantCharacter);
      if ("assistantCustomName" in record && (record.assistantCustomName === null || typeof record.assistantCustomName === "string")) {
        s.setCustomName(record.assistantCustomName);
      }
      if (STYLES.includes(record.botStyle)) s.setStyle(record.botStyle);
      if (typeof record.walkOnChatBox === "boolean") s.setWalkOnChatBox(record.walkOnChatBox);
    });
  };
  return s;
}

let store = null;
export function characterStore() {
  if (!store) store = createCharacterStore();
  return store;
}

// The settings store hands its record over whenever it loads.
characterPort.take = (record) => characterStore().take(record);
