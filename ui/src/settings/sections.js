// The settings sections, the groups of the section list, and which section
// a route shows on which layout.

export const SECTION_IDS = [
  "general", "appearance", "chat", "shortcuts", "voice", "personalize", "performance", "models", "privacy",
  "permissions", "receipt", "applock", "export", "devices", "cloud", "recovery", "developer", "advanced",
  "tools", "apis", "help", "feedback", "about",
];

export const SECTION_ICONS = {
  general: "globe", appearance: "palette", chat: "chat", shortcuts: "keyboard", voice: "mic", personalize: "user",
  performance: "zap", models: "cpu", privacy: "shield", permissions: "sliders", receipt: "file", applock: "lock",
  export: "archive", devices: "share", cloud: "server", recovery: "refresh", developer: "code", advanced: "wrench",
  tools: "plug", apis: "plug", help: "help", feedback: "message", about: "info",
};

export const EMBEDDED_VIEWS = ["network", "schedules", "assistants"];

// A row targets a section unless it names a route; `flag` hides it while
// that launch flag is off.
export const GROUPS = [
  { id: "general", rows: [{ id: "general" }, { id: "appearance" }] },
  {
    id: "assistant",
    rows: [
      { id: "chat" }, { id: "shortcuts" }, { id: "voice" },
      { id: "assistants", route: "#/assistants", icon: "sparkles" },
      { id: "schedules", route: "#/schedules", icon: "clock", flag: "schedules" },
      { id: "personalize" }, { id: "performance" }, { id: "models" },
    ],
  },
  {
    id: "privacy",
    rows: [{ id: "privacy" }, { id: "permissions" }, { id: "network", route: "#/network", icon: "activity" }, { id: "receipt" }, { id: "app-lock", section: "applock", icon: "lock" }],
  },
  { id: "data", rows: ["export", "devices", "cloud", "recovery", "developer", "advanced", "tools", "apis"].map((id) => ({ id })) },
  { id: "support", rows: [{ id: "help" }, { id: "about" }] },
];

export function inputProfile(deviceKind) {
  if (deviceKind === "computer") return "pointer";
  return deviceKind === "tablet" ? "touch+keys" : "touch";
}

export function offered(section, { profile = "pointer", flagOn = () => false } = {}) {
  if (!SECTION_IDS.includes(section)) return false;
  if (section === "shortcuts") return profile === "pointer";
  if (section === "tools") return profile === "pointer" && flagOn("mcp_oauth");
  return true;
}

// What the frame shows for a route: {embedded} for the views it hosts, else
// {section} (null for the list alone).
export function shownFor(route, { wide, ...env } = {}) {
  if (EMBEDDED_VIEWS.includes(route.view)) return { embedded: route.view, section: null };
  const word = route.param === "danger" ? "recovery" : route.param;
  if (word && offered(word, env)) return { embedded: null, section: word };
  return { embedded: null, section: wide ? "general" : null };
}

export function rowTarget(row) {
  return row.route ?? `#/settings/${row.section ?? row.id}`;
}

// The section list's groups with only the rows that are offered and, while
// a search runs, that match it (`matching` is a set of section and route ids).
export function visibleGroups(env, matching = null) {
  const flagOn = env.flagOn ?? (() => false);
  return GROUPS.map((g) => ({
    ...g,
    rows: g.rows.filter((r) => {
      if (r.flag && !flagOn(r.flag)) return false;
      const section = r.route ? null : r.section ?? r.id;
      if (section && !offered(section, env)) return false;
      return !matching || matching.has(r.route ? r.id : section);
    }),
  })).filter((g) => g.rows.length > 0);
}
