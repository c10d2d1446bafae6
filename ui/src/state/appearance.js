// Applying appearance to the page: the root's marks and style properties,
// mirrored into local storage for the next first paint.
import { signal } from "@preact/signals";
import { COLOURS, THEME_PACKS, BASE_FONT_SIZE } from "../stores/ui.js";
import { lightStatusBar } from "../app/status-bar.js";
import { KEYS, write } from "./storage.js";

export const theme = signal("system");

function root() {
  return typeof document === "undefined" ? null : document.documentElement;
}

function setMark(name, value) {
  const el = root();
  if (!el) return;
  if (value === null) el.removeAttribute(name);
  else el.setAttribute(name, value);
}

export function followStatusBar() {
  const bridge = typeof window === "undefined" ? null : window.TolvarSafeInsets;
  const el = root();
  if (!el || !bridge || typeof bridge.setLightStatusBar !== "function") return;
  const systemDark = !!(window.matchMedia && window.matchMedia("(prefers-color-scheme: dark)").matches);
  bridge.setLightStatusBar(
    lightStatusBar(el.getAttribute("data-theme") || "system", el.getAttribute("data-theme-pack") || "none", systemDark),
  );
}

export function applyTheme(value) {
  const v = value === "light" || value === "dark" ? value : "system";
  theme.value = v;
  setMark("data-theme", v === "system" ? null : v);
  followStatusBar();
  write(KEYS.theme, v);
}

export function applyColour(value) {
  const v = COLOURS.includes(value) ? value : "none";
  setMark("data-colour", v === "none" ? null : v);
  write(KEYS.colour, v);
}

export function applyThemePack(value) {
  const v = THEME_PACKS.includes(value) ? value : "none";
  setMark("data-theme-pack", v === "none" ? null : v);
  followStatusBar();
  write(KEYS.pack, v);
}

export const FONT_MIN = 10;
export const FONT_MAX = 24;

export function clampFontSize(size) {
  return Math.min(FONT_MAX, Math.max(FONT_MIN, Math.round(Number(size) || BASE_FONT_SIZE)));
}

export function applyFontSize(value) {
  const n = typeof value === "number" ? value : Number.NaN;
  const size = Number.isFinite(n) && n >= FONT_MIN && n <= FONT_MAX ? n : BASE_FONT_SIZE;
  const el = root();
  if (el) el.style.setProperty("--app-font-scale", String(size / BASE_FONT_SIZE));
  write(KEYS.fontSize, size);
}
