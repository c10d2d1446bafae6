// The screens the shell mounts. The screens' own Parts come later; until
// then each shows its title and says it is not built yet.
import { signal } from "@preact/signals";
import { navText as t } from "../strings/tables.js";

// A test build can make the screen's next draw fail once.
let failOnce = false;
const redraw = signal(0);
export function failNextDraw() {
  failOnce = true;
  redraw.value += 1;
}

function Placeholder({ view, param }) {
  redraw.value;
  if (failOnce) {
    failOnce = false;
    throw new Error("screen failed to draw");
  }
  return (
    <section class="screen" data-testid={`screen-${view}`} data-param={param ?? ""}>
      <h1>{t.titles[view]}</h1>
      <p class="muted">{t.comingSoon}</p>
    </section>
  );
}

export function Screen({ route }) {
  return <Placeholder view={route.view} param={route.param} />;
}
