// The developer section's rules: the local server's port, the sentences of
// a failed start or stop, and how the app log reads on the page.

export const DEFAULT_PORT = 1337;
export const PORT_MIN = 1024;
export const PORT_MAX = 65535;

// The port a typed text names, or null: digits only, 1024 to 65535.
export function portFrom(text) {
  const s = String(text ?? "").trim();
  if (!/^[0-9]{1,6}$/.test(s)) return null;
  const n = Number(s);
  return n >= PORT_MIN && n <= PORT_MAX ? n : null;
}

export function storedPort(settings) {
  const p = settings?.localServer?.port;
  return Number.isInteger(p) && p >= PORT_MIN && p <= PORT_MAX ? p : DEFAULT_PORT;
}

// The server's own words first; a taken port gets its plain sentence.
export function startFailure(error, port, t) {
  const text = String(error ?? "").trim();
  if (/port taken|already in use|already using port/i.test(text)) return t.portTaken.replace("{port}", String(port));
  if (text.startsWith("Could not start")) return text;
  return t.startFailed.replace("{error}", text);
}

export function stopFailure(error, t) {
  return t.stopFailed.replace("{error}", String(error ?? "").trim() || t.didNotClose);
}

// The base address without its "/v1", from the status or the port.
export function baseAddress(status, port) {
  const a = typeof status?.address === "string" ? status.address : "";
  if (a) return a.replace(/\/v1\/?$/, "");
  return `http://127.0.0.1:${status?.port ?? port}`;
}

function megabytes(n) {
  if (n >= 1e9) return `${String(Math.round(n / 1e8) / 10).replace(/\.0$/, "")} GB`;
  return `${Math.round(n / 1e6)} MB`;
}

// One line as shown: no "build unknown", large byte counts in MB or GB.
export function displayLine(line) {
  return String(line)
    .replace(/\s*build unknown/gi, "")
    .replace(/\b([0-9]{7,})\s+(bytes|byte|available)\b/g, (_, digits, word) => megabytes(Number(digits)) + (word === "available" ? " available" : ""));
}

// The key runs of equal lines share, or null for a line never collapsed.
export function lineKey(line) {
  const guard = line.indexOf("Engine · memory-guard");
  if (guard >= 0) {
    return line.slice(guard).replace(/,?\s*[0-9.]+\s*(MB|GB|bytes?)?\s*available\b.*$/i, "").replace(/,\s*$/, "");
  }
  const gate = line.indexOf("Gate · ");
  return gate >= 0 ? line.slice(gate) : null;
}

export function displayLines(lines) {
  const out = [];
  let last = null;
  let count = 0;
  const flush = () => {
    if (last !== null) out.push(count > 1 ? `${last.text} (×${count})` : last.text);
  };
  for (const raw of lines ?? []) {
    const text = displayLine(raw);
    const key = lineKey(text);
    if (last !== null && key !== null && key === last.key) {
      count += 1;
      continue;
    }
    flush();
    last = { text, key };
    count = 1;
  }
  flush();
  return out;
}

export function fileName(path) {
  return String(path ?? "").split(/[\\/]/).filter(Boolean).pop() ?? "";
}
