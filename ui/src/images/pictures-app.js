// The window's one pictures store, on the app's client: the launch flag,
// the save dialog, and the open chat's messages read again after a picture.
import { invoke, launchFlags, picturesClient } from "../ipc/client.js";
import { onLanguageChange } from "../strings/language.js";
import { picturesText } from "../strings/tables/pictures.js";
import { chatStore } from "../chat/chat-app.js";
import { createPictures } from "./pictures-store.js";

let pictures = null;

export function picturesStore() {
  if (!pictures) {
    pictures = createPictures({
      call: picturesClient.call,
      saveDialog: (options) => invoke("plugin:dialog|save", { options }),
    }, {
      flagOn: () => launchFlags.isOn("image_generation"),
      reload: async (threadId) => {
        const chat = chatStore();
        if (chat.openThreadId.peek() === threadId) await chat.loadMessages(threadId);
      },
      texts: () => picturesText,
    });
    // Save notes are worded in the language they were made in.
    onLanguageChange(() => pictures.clearNotes());
  }
  return pictures;
}
