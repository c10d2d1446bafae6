// The screens the shell mounts, each under the test build's failure hook;
// all but chat come with the later code.
import { signal } from "@preact/signals";
import { navText as t } from "../strings/tables/nav.js";
import { ChatScreen } from "../chat/chat-screen.jsx";
import { Later } from "./later.jsx";
import { networkStore } from "../network/stores.js";

// What a screen asks the app for the moment its route is taken, before the
// shell draws anything: the replies travel while the page draws. Leaving
// the route ends it, drawn or not.
const ASKS = { network: { enter: () => networkStore().start(), leave: () => networkStore().stop() } };

export function routeTaken(before, next) {
  if (before.view === next.view) return;
  ASKS[before.view]?.leave();
  ASKS[next.view]?.enter();
}

// A test build can make the screen's next draw fail once.
let failOnce = false;
const redraw = signal(0);
export function failNextDraw() {
  failOnce = true;
  redraw.value += 1;
}

// The chat screen, under the same failure hook as the others.
function ChatFrame({ param }) {
  redraw.value;
  if (failOnce) {
    failOnce = false;
    throw new Error("screen failed to draw");
  }
  return <ChatScreen param={param} />;
}

function MemoryFrame() {
  redraw.value;
  if (failOnce) {
    failOnce = false;
    throw new Error("screen failed to draw");
  }
  return <div class="screen-frame" data-testid="screen-memory"><Later name="MemoryScreen" wanted /></div>;
}

function ModelsFrame() {
  redraw.value;
  if (failOnce) {
    failOnce = false;
    throw new Error("screen failed to draw");
  }
  return <Later name="ModelsScreen" wanted />;
}

function SettingsFrame({ route }) {
  redraw.value;
  if (failOnce) {
    failOnce = false;
    throw new Error("screen failed to draw");
  }
  return <Later name="SettingsScreen" wanted route={route} />;
}

function TodayFrame() {
  redraw.value;
  if (failOnce) {
    failOnce = false;
    throw new Error("screen failed to draw");
  }
  return <div class="screen-frame" data-testid="screen-today"><Later name="TodayScreen" wanted /></div>;
}

export function Screen({ route }) {
  if (route.view === "chat") return <ChatFrame param={route.param} />;
  if (route.view === "memory") return <MemoryFrame />;
  if (route.view === "today") return <TodayFrame />;
  if (route.view === "network") return <SettingsFrame route={route} />;
  if (route.view === "models") return <ModelsFrame />;
  return <SettingsFrame route={route} />;
}
