// Why a download stopped, in the page's language, by its reason word: the
// one wording of every download row (chat, picture, projector, speech, OCR,
// memory search), so no sentence of the app's own ever stands in for it.
import { errorsText } from "../strings/tables/errors.js";
import english from "../strings/en/errors.js";
import { fill } from "../strings/language.js";
import { notAFileText } from "../ipc/errors.js";

// The speech and OCR downloads name some reasons by words of their own.
const SAME_AS = { checksum: "checksum_mismatch", stopped: "network", local_only: "blocked" };

// The reasons the table words (not_a_file is worded by what was found).
export const DOWNLOAD_STOP_REASONS = [...Object.keys(english.downloadStop).filter((k) => k !== "disk_fullSize" && k !== "other"), "not_a_file"];

// `reason` is the download's reason word ("network", "checksum", …),
// `found` what sat at the part file's name for not_a_file, `size` the
// download's size as the row writes it (said with disk_full when known).
export function downloadStopText(reason, { found = null, size = null } = {}) {
  const said = SAME_AS[reason] ?? reason;
  if (said === "not_a_file") return notAFileText({ kind: "not_a_file", found: found ?? "other" }, "download");
  const words = errorsText.downloadStop;
  if (said === "disk_full" && size) return fill(words.disk_fullSize, { size });
  return typeof said === "string" && said !== "disk_fullSize" && Object.hasOwn(english.downloadStop, said) ? words[said] : words.other;
}

// A failed record of the download list, worded by its reason; null for any
// other record.
export function recordStopText(record, size = null) {
  if (record?.state !== "failed") return null;
  return downloadStopText(record.failure, { found: record.found, size });
}
