// The hash router: the route is a view and an optional parameter, and the
// window location's hash is its only store.
import { signal } from "@preact/signals";

export const VIEWS = ["today", "chat", "models", "network", "assistants", "memory", "settings", "schedules"];
const WITH_PARAM = ["chat", "settings"];
export const DEFAULT_ROUTE = Object.freeze({ view: "chat", param: null });

export const route = signal(DEFAULT_ROUTE);

export function hashOf(view, param) {
  const p = WITH_PARAM.includes(view) && param ? `/${encodeURIComponent(param)}` : "";
  return `#/${view}${p}`;
}

// Never throws: anything unknown or undecodable falls back.
export function parseHash(hash, flagOn = () => false) {
  let rest = String(hash ?? "");
  if (rest.startsWith("#")) rest = rest.slice(1);
  if (rest.startsWith("/")) rest = rest.slice(1);
  const cut = rest.indexOf("/");
  const view = cut < 0 ? rest : rest.slice(0, cut);
  const raw = cut < 0 ? "" : rest.slice(cut + 1);
  if (!VIEWS.includes(view) || (view === "schedules" && !flagOn("schedules"))) return DEFAULT_ROUTE;
  if (!WITH_PARAM.includes(view) || raw === "") return { view, param: null };
  try {
    return { view, param: decodeURIComponent(raw) };
  } catch {
    return { view, param: null };
  }
}

export function setRoute(next) {
  const now = route.peek();
  if (now.view !== next.view || now.param !== next.param) route.value = next;
}

// Each choice of a place counts, the one already shown too: its hash does
// not change, so only this says the person asked to go there.
export const navigations = signal(0);

export function navigate(view, param = null) {
  navigations.value = navigations.peek() + 1;
  window.location.hash = hashOf(view, WITH_PARAM.includes(view) ? param : null);
}

export function resetRoute() {
  setRoute(DEFAULT_ROUTE);
}

// The destination a view belongs to.
export function destinationOf(view) {
  return view === "network" || view === "assistants" || view === "schedules" ? "settings" : view;
}

// The name a screen change is logged under: never a thread id.
export function viewName(r) {
  if (r.view === "chat") return r.param ? "chat/thread" : "chat";
  return r.param ? `${r.view}/${r.param}` : r.view;
}
