// Moving the active row of the model sheet by key: disabled rows are
// stepped over, and the ends hold.
export function firstEnabled(rows) {
  const i = rows.findIndex((r) => !r.disabled);
  return i;
}

export function lastEnabled(rows) {
  for (let i = rows.length - 1; i >= 0; i -= 1) if (!rows[i].disabled) return i;
  return -1;
}

// The row index after the key, or the same index when none is enabled that way.
export function moveActive(rows, index, key) {
  if (key === "Home") return firstEnabled(rows);
  if (key === "End") return lastEnabled(rows);
  const step = key === "ArrowDown" ? 1 : key === "ArrowUp" ? -1 : 0;
  if (!step) return index;
  for (let i = index + step; i >= 0 && i < rows.length; i += step) if (!rows[i].disabled) return i;
  return index;
}

// What a key on the pill or the open list does: "open", "close", "choose",
// "move" (with the new index) or null (the key goes on).
export function pickerKey(open, key, rows, index) {
  if (!open) {
    if (key === "ArrowDown" || key === "ArrowUp" || key === "Enter" || key === " ") return { act: "open" };
    return null;
  }
  if (key === "Escape" || key === "Tab") return { act: "close" };
  if (key === "Enter" || key === " ") return { act: "choose" };
  if (["ArrowDown", "ArrowUp", "Home", "End"].includes(key)) return { act: "move", index: moveActive(rows, index, key) };
  return null;
}
