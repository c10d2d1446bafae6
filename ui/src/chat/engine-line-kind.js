// When the engine line shows, and which of its forms.
const isRemote = (key) => /^(cloud|link):/.test(key);
export const noticeKey = (engine) => `${engine.model ?? ""}\n${engine.notice ?? ""}`;

// null, "failed", "starting" or "notice".
export function engineLineKind(engine, key, dismissedKey) {
  if (!key || isRemote(key)) return null;
  if (engine.type === "failed" && engine.model === key) return "failed";
  if (engine.type === "starting") return "starting";
  if (engine.type === "ready" && engine.notice && noticeKey(engine) !== dismissedKey) return "notice";
  return null;
}

