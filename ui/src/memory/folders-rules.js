// Knowledge folders' rules: the lines a folder row shows, which controls
// it offers, where an added folder goes in the list and the sentence of a
// failure.
import { fill, counted } from "../strings/language.js";

// The app's own refusal of a path that is not a folder here, in English.
const FOLDER_REFUSED = "That folder can't be added. Choose a folder that is on this device.";
// Its refusal of a name whose links lead round in a loop.
const FOLDER_LINK_LOOP = "That folder can't be added. Its name is a link that leads round in a loop, to no folder.";

// What a walk left out: those of each reason the walk knows (something other
// than a file at the name, too large, unreadable, too slow to read, waiting
// to be read again), then the rest, which are of kinds Tolvar does not read.
// `by` is the folder's {notAFile, tooLarge, unreadable, tooSlow, readLater};
// a count past the whole is held to it.
const SKIP_REASONS = [
  ["notAFile", "skippedNotAFile"], ["tooLarge", "skippedTooLarge"], ["unreadable", "skippedUnreadable"],
  ["tooSlow", "skippedTooSlow"], ["readLater", "skippedReadLater"],
];
export function skippedLine(n, by, t) {
  let rest = Math.max(0, Number(n) || 0);
  const lines = [];
  for (const [reason, key] of SKIP_REASONS) {
    const k = Math.min(rest, Math.max(0, Math.floor(Number(by?.[reason]) || 0)));
    if (k === 0) continue;
    lines.push(counted(t[`${key}One`], t[`${key}Many`], k));
    rest -= k;
  }
  if (rest > 0) lines.push(counted(t.skippedOne, t.skippedMany, rest));
  return lines.join(" ");
}

// A row: its status line, its watch line (none for a gone folder), and
// whether it offers the watch switch. Handhelds never watch.
export function folderLines(folder, t, computer = true) {
  if (folder.gone) return { status: t.folderGone, watch: null, canWatch: false };
  let status = counted(t.filesReadOne, t.filesReadMany, Number(folder.fileCount) || 0);
  if (folder.skipped > 0) status += ` · ${skippedLine(folder.skipped, folder.skippedBy, t)}`;
  const watching = computer && folder.watching === true;
  return { status, watch: watching ? t.watchingFolder : t.notWatchingFolder, canWatch: computer };
}

// The folder notice is kept as what it says, not as words, so it follows a
// change of language: {skipped: n, skippedBy}, {picker: true}, {refused: true},
// {linkLoop: true}, or an error's {text}.
export function folderNoticeText(notice, t) {
  if (!notice) return null;
  if (notice.skipped > 0) return skippedLine(notice.skipped, notice.skippedBy, t);
  if (notice.picker) return t.folderPickerFailed;
  if (notice.refused) return t.folderRefused;
  if (notice.linkLoop) return t.folderLinkLoop;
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
  if (e?.kind === "storage_failure" && e.detail === FOLDER_LINK_LOOP) return { linkLoop: true };
  return { text: errorText(e) };
}
