// The settings whose saved value could not be read (an earlier version, or
// another device, left something this one cannot take): each reads as its
// default, and the page says which, by the name the person knows it by.

// The switches that keep data on this computer: unreadable, each reads as
// its more private value rather than its default, and is named apart.
export const PRIVATE_WHEN_UNREADABLE = new Set([
  "localOnly", "checkForUpdates", "webSearch", "webSearchUnmasked", "sendPersonalDataUnmasked", "includeInDeviceBackup",
]);

// `labels` maps a record member to its row's name in the page's language;
// a member without one is named as the app names it. `which` picks the
// members named: every one, or only the privacy switches ("private"), or
// only the others ("default").
export function unreadableNames(record, labels = {}, which = "all") {
  const listed = Array.isArray(record?.unreadable) ? record.unreadable : [];
  const names = [];
  for (const entry of listed) {
    const member = String(entry).split(":")[0].trim();
    if (!member) continue;
    if (which !== "all" && PRIVATE_WHEN_UNREADABLE.has(member) !== (which === "private")) continue;
    const name = labels[member] || member;
    if (!names.includes(name)) names.push(name);
  }
  return names;
}
