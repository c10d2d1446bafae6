// First-paint script: runs in the document's head, before any module, so the
// first frame already has the saved theme, colour, pack, text size and
// language. Any failure (blocked storage, say) stops it silently and leaves
// the document's defaults.
import { LANGS, RTL_LANGS, matchLangTag } from "./strings/i18n.js";
import { THEMES, COLOURS, THEME_PACKS, fontScale } from "./stores/ui.js";
import { lightStatusBar } from "./app/status-bar.js";

try {
  const root = document.documentElement;
  const nav = window.navigator || {};

  // Classified before any storage read, so blocked storage still gets it.
  const cores = Number(nav.hardwareConcurrency) || 0;
  const memory = Number(nav.deviceMemory) || 0;
  const saveData = !!(nav.connection && nav.connection.saveData);
  const lowPower = (cores <= 0 && memory <= 0) || (cores >= 1 && cores <= 4) || (memory > 0 && memory <= 4) || saveData;
  if (lowPower) root.setAttribute("data-power", "low");

  // The document carries the starting screen, which the quick-ask window never shows.
  if (new URLSearchParams(window.location.search).has("quick-ask")) root.setAttribute("data-page", "quick-ask");

  const store = window.localStorage;
  const theme = store.getItem("tolvar.theme");
  if (THEMES.includes(theme)) root.setAttribute("data-theme", theme);

  const bridge = window.TolvarSafeInsets;
  const pack = store.getItem("tolvar.pack");
  if (bridge && typeof bridge.setLightStatusBar === "function") {
    const systemDark = !!(window.matchMedia && window.matchMedia("(prefers-color-scheme: dark)").matches);
    bridge.setLightStatusBar(lightStatusBar(theme, pack, systemDark));
  }

  const colour = store.getItem("tolvar.colour");
  if (COLOURS.includes(colour)) root.setAttribute("data-colour", colour);
  if (THEME_PACKS.includes(pack)) root.setAttribute("data-theme-pack", pack);

  if (bridge && typeof bridge.values === "function") {
    const parts = String(bridge.values()).split(",");
    if (parts.length === 5) {
      ["--safe-top", "--safe-right", "--safe-bottom", "--safe-left"].forEach((name, i) => {
        const v = Number(parts[i]);
        if (parts[i].trim() !== "" && v >= 0 && v < 400) root.style.setProperty(name, v + "px");
      });
      const keyboard = Number(parts[4]);
      if (parts[4].trim() !== "" && keyboard >= 0 && keyboard < 2000) root.style.setProperty("--keyboard-inset", keyboard + "px");
    }
  }

  const scale = fontScale(store.getItem("tolvar.fontSize"));
  if (scale !== 1) root.style.setProperty("--app-font-scale", String(scale));

  const choice = store.getItem("tolvar.langChoice");
  const mirror = store.getItem("tolvar.language");
  let lang = "en";
  if (LANGS.includes(choice)) lang = choice;
  else if (LANGS.includes(mirror) && mirror !== "en") lang = mirror;
  else {
    const tags = nav.languages && nav.languages.length ? nav.languages : [nav.language];
    for (const tag of tags) {
      const code = matchLangTag(tag);
      if (code) { lang = code; break; }
    }
  }
  if (lang !== "en") {
    root.setAttribute("lang", lang);
    root.setAttribute("dir", RTL_LANGS.includes(lang) ? "rtl" : "ltr");
    // The language's texts are fetched beside the bundle, not after it.
    const preload = document.createElement("link");
    preload.rel = "modulepreload";
    preload.crossOrigin = "anonymous";
    preload.href = "/assets/lang-" + lang + ".js";
    document.head.appendChild(preload);
  }

  const ua = String(nav.userAgent || "");
  const platform = String(nav.platform || "");
  const ios = /iPhone|iPad|iPod/.test(ua) || (/Mac/.test(platform) && nav.maxTouchPoints > 1);
  if (ios) {
    root.setAttribute("data-system-text", "ios");
    const probe = document.createElement("div");
    probe.className = "systemTextProbe";
    probe.setAttribute("aria-hidden", "true");
    probe.style.font = "-apple-system-body";
    probe.textContent = "A";
    root.appendChild(probe);
    const size = parseFloat(getComputedStyle(probe).fontSize);
    probe.remove();
    if (size > 0) root.style.fontSize = size * scale + "px";
  }
} catch (_) {
  // Leave the defaults: English, left to right, the system's theme.
}
