// Device facts, worked out once from the web view's user agent, platform and
// touch points, and the layout classes of a window size. Every part that
// adapts to the device reads these instead of asking the navigator again.
const nav = typeof navigator === "undefined" ? {} : navigator;
const ua = String(nav.userAgent || "");
const platform = String(nav.platform || "");
const touchPoints = Number(nav.maxTouchPoints) || 0;

function kindOf() {
  if (/Android/i.test(ua)) return /mobile/i.test(ua) ? "phone" : "tablet";
  if (/iPad/.test(ua)) return "iPad";
  if (/iPhone|iPod/.test(ua)) return "iPhone";
  if (/Mac/.test(platform) && touchPoints > 1) return "iPad";
  return "computer";
}

export const deviceKind = kindOf();
export const deviceClass = deviceKind === "computer" ? "computer" : deviceKind === "iPad" || deviceKind === "tablet" ? "tablet" : "phone";
export const isHandheld = deviceKind !== "computer";
export const isIOS = /iPhone|iPad|iPod/.test(ua) || (/Mac/.test(platform) && touchPoints > 1);

export function widthClass(width) {
  return width >= 1024 ? "desktop" : width >= 600 ? "tablet" : "phone";
}

export function heightClass(height) {
  return height > 0 && height < 480 ? "compact" : "regular";
}

// The navigation chrome for a window; `portraitTouch` is true exactly when a
// tablet-sized window gets tabs.
export function chromeFor(width, height, coarse) {
  if (coarse && height > 0 && height <= 500 && width < 1024) return { chrome: "tabs", portraitTouch: true };
  const w = widthClass(width);
  if (w === "desktop") return { chrome: "rail", portraitTouch: false };
  if (w === "phone") return { chrome: "tabs", portraitTouch: false };
  if (coarse && height > width) return { chrome: "tabs", portraitTouch: true };
  return { chrome: "drawer", portraitTouch: false };
}
