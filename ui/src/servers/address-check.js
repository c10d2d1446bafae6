// The check a typed server address gets before it is sent: a problem word
// ("use_https", "not_local") or the address to keep. Hosted AI services are
// refused by the app itself, whose answer the page shows; the page does not
// keep a second copy of that host list.

const IPV4_PART = /^(0|[1-9]\d{0,2})$/;

export function parseIpv4(text) {
  const parts = text.split(".");
  if (parts.length !== 4) return null;
  const out = [];
  for (const p of parts) {
    if (!IPV4_PART.test(p)) return null;
    const n = Number(p);
    if (n > 255) return null;
    out.push(n);
  }
  return out;
}

// Eight 16-bit groups, or null. Takes "::" and an IPv4 tail.
export function parseIpv6(text) {
  if (!/^[0-9a-fA-F:.]+$/.test(text)) return null;
  let head = text;
  const tail = [];
  const lastColon = text.lastIndexOf(":");
  if (text.includes(".")) {
    const v4 = parseIpv4(text.slice(lastColon + 1));
    if (!v4) return null;
    tail.push((v4[0] << 8) | v4[1], (v4[2] << 8) | v4[3]);
    head = text.slice(0, lastColon + 1);
    if (head.endsWith(":") && !head.endsWith("::")) head = head.slice(0, -1);
  }
  const halves = head.split("::");
  if (halves.length > 2) return null;
  const groups = (s) => (s === "" ? [] : s.split(":"));
  const read = (list) => {
    const out = [];
    for (const g of list) {
      if (!/^[0-9a-fA-F]{1,4}$/.test(g)) return null;
      out.push(parseInt(g, 16));
    }
    return out;
  };
  const left = read(groups(halves[0]));
  const right = halves.length === 2 ? read(groups(halves[1])) : [];
  if (!left || !right) return null;
  const have = left.length + right.length + tail.length;
  if (halves.length === 2) {
    if (have > 7) return null;
    return [...left, ...new Array(8 - have).fill(0), ...right, ...tail];
  }
  if (have !== 8) return null;
  return [...left, ...tail];
}

function judgeIpv4([a, b]) {
  if (a === 127 || a === 10 || (a === 172 && b >= 16 && b <= 31) || (a === 192 && b === 168)) return null;
  if ((a === 169 && b === 254) || a === 0 || a >= 224) return "not_local";
  return "use_https";
}

function judgeIpv6(g) {
  const mapped = g.slice(0, 5).every((x) => x === 0) && g[5] === 0xffff;
  if (mapped) return judgeIpv4([g[6] >> 8, g[6] & 255, g[7] >> 8, g[7] & 255]);
  if (g.slice(0, 7).every((x) => x === 0)) return g[7] === 1 ? null : "not_local";
  if ((g[0] & 0xfe00) === 0xfc00) return g[0] === 0xfd7a && g[1] === 0x115c && g[2] === 0xa1e0 ? "use_https" : null;
  if ((g[0] & 0xffc0) === 0xfe80 || (g[0] & 0xff00) === 0xff00) return "not_local";
  return "use_https";
}

function judgeName(host) {
  if (host === "localhost" || (host.endsWith(".local") && host.length > 6)) return null;
  const labels = host.split(".");
  if (labels.some((l) => l === "local" || l === "localhost")) return "not_local";
  if (labels.length >= 4 && labels.slice(0, 4).every((l) => /^\d+$/.test(l))) return "not_local";
  if (labels.every((l) => /^(\d+|0x[0-9a-f]*)$/.test(l))) return "not_local";
  return "use_https";
}

// {ok: true, url} or {ok: false, problem}.
export function checkAddress(typed) {
  const text = String(typed ?? "").trim();
  const scheme = /^(https?):\/\//i.exec(text);
  if (!scheme) return { ok: false, problem: "use_https" };
  if (/[\s\\]/.test(text)) return { ok: false, problem: "not_local" };
  const rest = text.slice(scheme[0].length);
  const end = rest.search(/[/?#]/);
  const authority = end < 0 ? rest : rest.slice(0, end);
  if (authority === "" || authority.includes("@")) return { ok: false, problem: "not_local" };
  let host;
  let port = null;
  if (authority.startsWith("[")) {
    const close = authority.indexOf("]");
    if (close < 0) return { ok: false, problem: "not_local" };
    host = authority.slice(1, close);
    const after = authority.slice(close + 1);
    if (after !== "") {
      if (!after.startsWith(":")) return { ok: false, problem: "not_local" };
      port = after.slice(1);
    }
    if (!parseIpv6(host)) return { ok: false, problem: "not_local" };
  } else {
    const colon = authority.lastIndexOf(":");
    host = colon < 0 ? authority : authority.slice(0, colon);
    if (colon >= 0) port = authority.slice(colon + 1);
    if (host.includes(":")) return { ok: false, problem: "not_local" };
  }
  if (port !== null && !(/^\d{1,5}$/.test(port) && Number(port) >= 1 && Number(port) <= 65535)) {
    return { ok: false, problem: "not_local" };
  }
  host = host.replace(/\.+$/, "").toLowerCase();
  if (host === "") return { ok: false, problem: "not_local" };
  if (scheme[1].toLowerCase() === "http") {
    const v4 = parseIpv4(host);
    const v6 = v4 ? null : parseIpv6(host);
    const problem = v4 ? judgeIpv4(v4) : v6 && host.includes(":") ? judgeIpv6(v6) : judgeName(host);
    if (problem) return { ok: false, problem };
  }
  return { ok: true, url: text.replace(/\/+$/, "") };
}

// The host of an address, for a server row's meta line and accessible name.
export function hostOf(url) {
  const m = /^[a-z]+:\/\/([^/?#]*)/i.exec(String(url ?? ""));
  if (!m) return String(url ?? "");
  const authority = m[1].slice(m[1].lastIndexOf("@") + 1);
  if (authority.startsWith("[")) return authority.slice(0, authority.indexOf("]") + 1);
  const colon = authority.lastIndexOf(":");
  return colon < 0 ? authority : authority.slice(0, colon);
}
