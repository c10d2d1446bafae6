// The settings whose saved value could not be read (an earlier version, or
// another device, left something this one cannot take): each reads as its
// default, and the page says which, by the name the person knows it by.

// `labels` maps a record member to its row's name in the page's language;
// a member without one is named as the app names it.
export function unreadableNames(record, labels = {}) {
  const listed = Array.isArray(record?.unreadable) ? record.unreadable : [];
  const names = [];
  for (const entry of listed) {
    const member = String(entry).split(":")[0].trim();
    if (!member) continue;
    const name = labels[member] || member;
    if (!names.includes(name)) names.push(name);
  }
  return names;
}
