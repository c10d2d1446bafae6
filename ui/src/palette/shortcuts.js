// The window's shortcuts and the palette's commands: the binding table,
// key labels, the window-wide key match, the palette's filter and the help
// sheet's texts. Pure; the views and the shell's key handler call them.
export const BINDINGS = [
  { id: "new-chat", key: "n", mod: true, label: "New chat", stage: 1 },
  { id: "palette", key: "k", mod: true, label: "Command palette", stage: 1 },
  { id: "shortcuts", key: "/", mod: true, label: "Keyboard shortcuts", stage: 1 },
  { id: "settings", key: ",", mod: true, label: "Settings", stage: 1 },
  { id: "view-1", key: "1", mod: true, label: "Chat", stage: 1 },
  { id: "view-2", key: "2", mod: true, label: "Models", stage: 1 },
  { id: "view-3", key: "3", mod: true, label: "Assistants", stage: 1 },
  { id: "view-4", key: "4", mod: true, label: "Memory", stage: 1 },
  { id: "view-5", key: "5", mod: true, label: "Settings", stage: 1 },
  { id: "read-aloud", key: ".", mod: true, label: "Read the newest answer aloud", stage: 1 },
  { id: "stop", key: "Escape", mod: false, label: "Stop generating", stage: 2 },
  { id: "edit-last", key: "ArrowUp", mod: false, label: "Edit your last message", stage: 2 },
  // The window takes this one before the page sees it (stage 0): listed, never matched here.
  { id: "quit", key: "q", mod: true, label: "Quit Tolvar", stage: 0 },
];

export const VIEW_OF = { "view-1": "chat", "view-2": "models", "view-3": "assistants", "view-4": "memory", "view-5": "settings", settings: "settings" };

// The hints the sidebar shows beside its destinations: each screen's own
// shortcut from the table above, so the sidebar and the shortcut list agree.
export function viewHints(views) {
  const hints = {};
  for (const b of BINDINGS) {
    const view = VIEW_OF[b.id];
    if (b.id.startsWith("view-") && views.includes(view)) hints[view] = `Ctrl+${b.key.toUpperCase()}`;
  }
  return hints;
}

export const COMMANDS = [
  { id: "new-chat", shortcut: "new-chat", action: { kind: "new-chat" } },
  { id: "go-today", action: { kind: "go", view: "today" } },
  { id: "go-chat", shortcut: "view-1", action: { kind: "go", view: "chat" } },
  { id: "go-models", shortcut: "view-2", action: { kind: "go", view: "models" } },
  { id: "go-network", action: { kind: "go", view: "network" } },
  { id: "go-assistants", shortcut: "view-3", action: { kind: "go", view: "assistants" } },
  { id: "go-memory", shortcut: "view-4", action: { kind: "go", view: "memory" } },
  { id: "go-settings", shortcut: "settings", action: { kind: "go", view: "settings" } },
  { id: "export", action: { kind: "go", view: "settings", param: "export" } },
  { id: "recovery", action: { kind: "go", view: "settings", param: "recovery" } },
  { id: "webhooks", action: { kind: "go", view: "settings", param: "developer" } },
  { id: "tool-servers", flag: "mcp_oauth", action: { kind: "go", view: "settings", param: "tools" } },
  { id: "theme-system", action: { kind: "theme", theme: "system" } },
  { id: "theme-light", action: { kind: "theme", theme: "light" } },
  { id: "theme-dark", action: { kind: "theme", theme: "dark" } },
  { id: "shortcuts", shortcut: "shortcuts", action: { kind: "shortcuts" } },
  { id: "help", action: { kind: "help" } },
  { id: "about", action: { kind: "go", view: "settings", param: "about" } },
  { id: "feedback", action: { kind: "feedback" } },
];

export function isMac(nav = typeof navigator === "undefined" ? {} : navigator) {
  return /Mac/.test(nav.platform ?? "") || /iPad/.test(nav.userAgent ?? "");
}

export function keyLabel(id, mac = isMac()) {
  const b = BINDINGS.find((x) => x.id === id);
  if (!b) return "";
  const key = b.key.length === 1 ? b.key.toUpperCase() : b.key;
  if (b.mod) return mac ? `⌘${key}` : `Ctrl+${key}`;
  return b.key === "ArrowUp" ? "↑" : b.key === "Escape" ? "Esc" : key;
}

// The window-wide binding a key event asks for, or null.
export function matchBinding(event, mac = isMac()) {
  if (event.shiftKey || event.altKey) return null;
  const mod = mac ? !!event.metaKey && !event.ctrlKey : !!event.ctrlKey && !event.metaKey;
  const key = typeof event.key === "string" && event.key.length === 1 ? event.key.toLowerCase() : event.key;
  return BINDINGS.find((b) => b.stage === 1 && b.mod === mod && b.key === key) ?? null;
}

// The shortcuts sheet's rows: one per label, its keys joined (and listed,
// for a sheet that draws each key).
export function shortcutRows(mac = isMac(), join = " or ") {
  const rows = [];
  for (const b of BINDINGS) {
    const row = rows.find((r) => r.label === b.label);
    if (row) row.keys.push(keyLabel(b.id, mac));
    else rows.push({ label: b.label, keys: [keyLabel(b.id, mac)] });
  }
  return rows.map((r) => ({ label: r.label, keys: r.keys.join(join), list: r.keys }));
}

const SINGLE = /[\u2018\u2019\u201A\u201B\u02BC\u2032]/g;
const DOUBLE = /[\u201C\u201D\u201E\u201F\u2033]/g;
const plain = (text) => String(text).toLowerCase().replace(SINGLE, "'").replace(DOUBLE, '"');

// The commands offered while their launch flag is on, in the table's
// words: a title, a hint and the words that find it without being shown.
export function paletteCommands(texts, flagOn) {
  return COMMANDS.filter((c) => !c.flag || flagOn(c.flag)).map((c) => {
    const [title, hint, keywords = ""] = texts.commands[c.id];
    return { ...c, title, hint, keywords };
  });
}

// The offered commands whose title, hint and search words hold every word
// of the query.
export function filterCommands(commands, query) {
  const words = plain(query).split(/\s+/).filter(Boolean);
  if (words.length === 0) return commands;
  return commands.filter((c) => {
    const text = plain(`${c.title} ${c.hint} ${c.keywords ?? ""}`);
    return words.every((w) => text.includes(w));
  });
}

// Arrow keys move the selection round the list.
export function stepSelection(index, count, down) {
  if (count === 0) return 0;
  return down ? (index + 1) % count : (index - 1 + count) % count;
}

// "⌘K (Ctrl+K)" reads as one half of itself, by platform.
export function platformSteps(text, mac = isMac()) {
  return String(text).replace(/⌘([A-Za-z/]) \(Ctrl\+([A-Za-z/])\)/g, (whole, a, b) => (mac ? `⌘${a}` : `Ctrl+${b}`));
}

// "## 0.1.0 — 9 Nov 2026" starts an entry; "- " lines are its items.
export function parseChangelog(text) {
  const entries = [];
  for (const line of String(text).split("\n")) {
    const head = line.match(/^## (\S+) — (.+)$/);
    if (head) entries.push({ version: head[1], date: head[2].trim(), items: [] });
    else if (line.startsWith("- ") && entries.length) entries.at(-1).items.push(line.slice(2).trim());
  }
  return entries;
}

export const CHANGELOG = `## 0.1.0 — 9 Nov 2026
- Chat with a model that runs on this computer.
- Tolvar remembers what you save, and shows which memories an answer used.
- The Network page lists every connection Tolvar has made.
- Help and What's new open from the command palette, offline.
`;
