// The walker as the composer holds it: the character's preferences, the
// pose of the chat's moment and the pin kept in the character's store.
// Dictation is not in this page yet; when it is, it turns the walker to
// listening through `dictating`.
import { characterText as t } from "../strings/tables/character.js";
import { ComposerWalker } from "./walker.jsx";
import { characterStore } from "./character-store.js";
import { composerPose } from "./character-rules.js";

export function RimWalker({ store, running, dictating = false, writingOut = false, remote = false }) {
  const bot = characterStore();
  const record = store.activeReply.value;
  // Only the reply of the open thread is read, so a token redraws the walker alone.
  const hasText = running && !!record && record.threadId === store.openThreadId.value && !!record.stream.state.value.text;
  const { pose, status } = composerPose({ dictating, writingOut, running, hasText, remote });
  return (
    <ComposerWalker character={bot.character.value} botStyle={bot.style.value} pose={pose} walkOnChatBox={bot.walkOnChatBox.value}
      pinnedX={bot.pinnedX.value} onPinX={(x) => bot.setPinnedX(x)} onUnpin={() => bot.setPinnedX(null)}
      customPhotoUrl={bot.customPhotoUrl.value} displayName={bot.name()} statusLabel={status ? t.status[status] : null} />
  );
}
