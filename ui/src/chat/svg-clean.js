// An SVG block as it may be shown: no script, no event handlers, no
// address that leaves the drawing. Cleaned by rules first, then by the
// sanitiser, then by the rules again, since the sanitiser's output is
// markup again and could carry what the first pass split apart.

const DROP_WITH_CONTENT = ["script", "foreignObject", "iframe", "object", "embed", "applet", "audio", "video"];
const DROP_TAGS = [...DROP_WITH_CONTENT, "link", "meta", "base", "a"];
const URL_ATTRS = new Set(["href", "xlink:href", "src", "action", "formaction"]);
const SAFE_DATA_IMAGE = /^data:image\/(?:png|jpe?g|webp|gif);base64,[a-z0-9+/=\s]*$/i;
const LOCAL_REF = /^#[\w.:-]*$/;

const stripMeta = (s) => s
  .replace(/<\?xml[\s\S]*?\?>/gi, "")
  .replace(/<!doctype[^>[]*(?:\[[\s\S]*?\])?\s*>/gi, "")
  .replace(/<!--[\s\S]*?(?:-->|$)/g, "");

// Any url() that is not "#name" becomes none; imports, expressions and
// bindings go.
export function cleanCss(css) {
  return String(css ?? "")
    .replace(/\\/g, "")
    .replace(/@import[^;]*;?/gi, "")
    .replace(/expression\s*\([^)]*\)?/gi, "")
    .replace(/-moz-binding\s*:[^;}]*;?/gi, "")
    .replace(/url\s*\(\s*(['"]?)([^)'"]*)\1\s*\)?/gi, (whole, q, ref) => (LOCAL_REF.test(ref.trim()) ? `url(#${ref.trim().slice(1)})` : "none"));
}

const unescape = (v) => v
  .replace(/&#x([0-9a-f]+);?/gi, (_, h) => String.fromCodePoint(parseInt(h, 16) % 0x110000))
  .replace(/&#(\d+);?/g, (_, d) => String.fromCodePoint(Number(d) % 0x110000))
  .replace(/&colon;/gi, ":").replace(/&tab;|&newline;/gi, "");

// Whether an attribute's value could reach outside the drawing or run code.
function hostileValue(value) {
  const v = unescape(value).replace(/[\s\u0000-\u001f]+/g, "").toLowerCase();
  if (/(?:java|vb)script:/.test(v)) return true;
  for (const m of v.matchAll(/url\(['"]?([^)'"]*)/g)) {
    const ref = m[1];
    if (/^(?:https?:|ftp:|wss?:|data:|javascript:)/.test(ref) || ref.startsWith("//")) return true;
  }
  return false;
}

const ATTR = /([^\s"'<>\/=]+)(?:\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'=<>`]+)))?/g;

function cleanTag(whole, slash, name, attrs, selfClose) {
  const kept = [];
  for (const m of attrs.matchAll(ATTR)) {
    const key = m[1];
    const lower = key.toLowerCase();
    const value = m[2] ?? m[3] ?? m[4] ?? "";
    if (lower.startsWith("on")) continue;
    if (URL_ATTRS.has(lower)) {
      const v = unescape(value).trim();
      if (!LOCAL_REF.test(v) && !SAFE_DATA_IMAGE.test(v)) continue;
    }
    let out = value;
    if (lower === "style") {
      out = cleanCss(unescape(value)).trim();
      if (!out) continue;
    }
    if (hostileValue(out)) continue;
    kept.push(m[2] === undefined && m[3] === undefined && m[4] === undefined ? key : `${key}="${out.replace(/"/g, "&quot;")}"`);
  }
  return `<${slash}${name}${kept.length ? ` ${kept.join(" ")}` : ""}${selfClose ? "/" : ""}>`;
}

const ANIMATION_TARGETS = /attributename\s*=\s*["']?\s*(?:href|xlink:href|src|on\w*)\b/i;

export function cleanMarkup(text) {
  let s = stripMeta(String(text ?? ""));
  for (const tag of DROP_WITH_CONTENT) {
    s = s.replace(new RegExp(`<${tag}\\b[^>]*?/>`, "gi"), "");
    s = s.replace(new RegExp(`<${tag}\\b[\\s\\S]*?(?:<\\/${tag}\\s*>|$)`, "gi"), "");
  }
  s = s.replace(new RegExp(`<\\/?(?:${DROP_TAGS.join("|")})\\b[^>]*>`, "gi"), "");
  s = s.replace(/<(animate\w*|set)\b[^>]*>(?:[\s\S]*?<\/\1\s*>)?/gi, (whole) => (ANIMATION_TARGETS.test(whole) ? "" : whole));
  s = s.replace(/<style\b([^>]*)>([\s\S]*?)(?:<\/style\s*>|$)/gi, (whole, attrs, css) => {
    const clean = cleanCss(css).trim();
    return clean ? `<style${attrs}>${clean}</style>` : "";
  });
  s = s.replace(/<(\/?)([A-Za-z][\w:.-]*)((?:\s+(?:[^\s"'<>\/=]+)(?:\s*=\s*(?:"[^"]*"|'[^']*'|[^\s"'=<>`]+))?)*)\s*(\/?)>/g, cleanTag);
  return s;
}

function sizeOf(svg) {
  const open = /<svg\b[^>]*>/i.exec(svg)?.[0] ?? "";
  const attr = (name) => new RegExp(`\\s${name}\\s*=\\s*["']([^"']*)["']`, "i").exec(open)?.[1] ?? null;
  const box = (attr("viewBox") ?? "").trim().split(/[\s,]+/).map(Number);
  if (box.length === 4 && box[2] > 0 && box[3] > 0) return { width: box[2], height: box[3] };
  const px = (v) => {
    const m = /^\s*(\d+(?:\.\d+)?)\s*(?:px)?\s*$/i.exec(v ?? "");
    return m ? Number(m[1]) : null;
  };
  return { width: px(attr("width")), height: px(attr("height")) };
}

// { ok: true, svg, width, height } or { ok: false, reason: "empty" |
// "incomplete" | "invalid" }. sanitize is DOMPurify's with the SVG profiles.
export function cleanSvg(text, sanitize) {
  const raw = String(text ?? "").trim();
  if (!raw) return { ok: false, reason: "empty" };
  const body = stripMeta(raw).trim();
  const start = body.search(/<svg\b/i);
  if (start < 0) return { ok: false, reason: "invalid" };
  const open = /^<svg\b(?:"[^"]*"|'[^']*'|[^'">])*>/i.exec(body.slice(start));
  if (!open) return { ok: false, reason: "incomplete" };
  let drawing;
  if (/\/\s*>$/.test(open[0])) drawing = open[0];
  else {
    const end = body.toLowerCase().lastIndexOf("</svg");
    if (end < start) return { ok: false, reason: "incomplete" };
    const close = body.indexOf(">", end);
    drawing = body.slice(start, close < 0 ? body.length : close + 1);
  }
  let clean = cleanMarkup(drawing);
  clean = cleanMarkup(String(sanitize(clean) ?? ""));
  if (!/<svg\b/i.test(clean)) return { ok: false, reason: "invalid" };
  return { ok: true, svg: clean, ...sizeOf(clean) };
}

const FORBID = ["script", "foreignObject", "iframe", "object", "embed", "applet", "link", "meta", "base", "audio", "video", "a"];

// The sanitiser the preview uses: SVG only, the dangerous tags forbidden,
// unknown protocols refused.
export function svgSanitizer(purify) {
  return (markup) => purify.sanitize(markup, {
    USE_PROFILES: { svg: true, svgFilters: true },
    FORBID_TAGS: FORBID,
    ALLOW_UNKNOWN_PROTOCOLS: false,
  });
}
