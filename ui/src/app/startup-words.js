// What the start-up report says, in the words the page shows: a stopped
// start names its reason, so a damaged file, a key that does not open the
// data and an unfinished restore read differently.
const KEY_TEXTS = {
  at_rest_missing_key: "Tolvar couldn't read the key that protects your data. Your files are unchanged.",
  at_rest_no_keychain: "Tolvar couldn't keep an encryption key on this device. Your data is unchanged.",
  at_rest_key_needs_prompt: "Tolvar needs your permission to read the key that protects your data.",
};
const OPEN_FAILED = "Tolvar couldn't open your data. Your data is unchanged.";

function schemaText(schema) {
  switch (schema.kind) {
    case "corrupted":
      return "Your data file is damaged. Tolvar hasn't changed it.";
    case "newer_than_supported":
      return (
        "This data was written by a newer version of Tolvar. Nothing was changed. " +
        `(Data is schema version ${schema.on_disk}; this build supports up to ${schema.supported}.)`
      );
    case "migration_failed":
      return "This update couldn't open your data. Your data is unchanged. Reopen the previous version.";
    case "open_failed":
      if (KEY_TEXTS[schema.code]) return KEY_TEXTS[schema.code];
      // The store's own sentence when it wrote one (a key that does not open
      // the data, a restore not finished); a bare system error goes after
      // the general sentence.
      if (typeof schema.detail !== "string" || schema.detail === "") return OPEN_FAILED;
      return schema.detail.endsWith(".") ? schema.detail : `${OPEN_FAILED} (${schema.detail})`;
    case "timed_out": {
      const minutes = Math.max(1, Math.round((schema.after_secs || 0) / 60));
      return (
        `Tolvar didn't finish starting after ${minutes} minutes, so it hasn't opened your data. ` +
        "Your data is unchanged. Close Tolvar and open it again."
      );
    }
    default:
      return OPEN_FAILED;
  }
}

export function startupWords(report) {
  if (!report) return "";
  if (report.starting) return "starting";
  if (report.already_running) return "already running";
  const schema = report.schema;
  if (schema && schema.kind && schema.kind !== "ok") return schemaText(schema);
  return "ready";
}
