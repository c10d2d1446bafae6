// Appearance vocabulary shared by the first-paint script and the bundle.
export const THEMES = ["light", "dark"];
export const COLOURS = ["ocean", "forest", "ember"];
export const THEME_PACKS = ["aurora", "orbit", "circuit", "holo"];
export const BASE_FONT_SIZE = 15;

// The text-size scale for a saved size, or 1 when the size is out of range.
export function fontScale(saved) {
  const size = Number(saved);
  if (saved === null || saved === "" || !Number.isFinite(size) || size < 10 || size > 24) return 1;
  return size / BASE_FONT_SIZE;
}
