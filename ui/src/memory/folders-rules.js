// Knowledge folders' rules: the lines a folder row shows, which controls
// it offers, where an added folder goes in the list and the sentence of a
// failure.
import { fill, counted } from "../strings/language.js";

// The app's own refusal of a path that is not a folder here, in English.
const FOLDER_REFUSED = "That folder can't be added. Choose a folder that is on this device.";

export function skippedLine(n, t) {
  return counted(t.skippedOne, t.skippedMany, n);
}

// A row: its status line, its watch line (none for a gone folder), and
// whether it offers the watch switch. Handhelds never watch.
export function folderLines(folder, t, computer = true) {
  if (folder.gone) return { status: t.folderGone, watch: null, canWatch: false };
  let status = counted(t.filesReadOne, t.filesReadMany, Number(folder.fileCount) || 0);
  if (folder.skipped > 0) status += ` · ${skippedLine(folder.skipped, t)}`;
  const watching = computer && folder.watching === true;
  return { status, watch: watching ? t.watchingFolder : t.notWatchingFolder, canWatch: computer };
}

// The folder notice is kept as what it says, not as words, so it follows a
// change of language: {skipped: n}, {picker: true}, or an error's {text}.
export function folderNoticeText(notice, t) {
  if (!notice) return null;
  if (notice.skipped > 0) return skippedLine(notice.skipped, t);
  if (notice.picker) return t.folderPickerFailed;
  if (notice.refused) return t.folderRefused;
  return notice.text ?? null;
}

export function folderLabel(folder, t) {
  return fill(t.folderLabel, { name: folder.name });
}

// An added or re-added folder goes first, in place of the row with its id.
export function placeFolder(folders, folder) {
  return [folder, ...folders.filter((f) => f.folderId !== folder.folderId)];
}

// A changed row replaces its own; a row no longer listed is not brought back.
export function replaceFolder(folders, folder) {
  return folders.map((f) => (f.folderId === folder.folderId ? folder : f));
}

export function folderErrorNotice(e, errorText) {
  if (e?.kind === "storage_failure" && e.detail === FOLDER_REFUSED) return { refused: true };
  return { text: errorText(e) };
}
