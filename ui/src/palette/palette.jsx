// The three overlays of the shell's sheet slot: the command palette, the
// shortcuts sheet and the help sheet.
import { useEffect, useRef, useState } from "preact/hooks";
import { paletteText as t } from "../strings/tables/palette.js";
import { Button } from "../components/controls.jsx";
import { Modal } from "../components/modal.jsx";
import { overlay, openSheet, closeSheet } from "../components/focus.js";
import { applyTheme } from "../state/appearance.js";
import { settingsStore, buildLabel } from "../state/settings.js";
import { launchFlags } from "../ipc/client.js";
import { paletteCommands, keyLabel, filterCommands, stepSelection, shortcutRows, platformSteps, parseChangelog, CHANGELOG } from "./shortcuts.js";
import "./palette.css";

function run(command, { newChat, navigate }) {
  closeSheet(false);
  const a = command.action;
  if (a.kind === "go") navigate(a.view, a.param);
  else if (a.kind === "new-chat") newChat();
  else if (a.kind === "theme") applyTheme(a.theme);
  else if (a.kind === "shortcuts") openSheet("shortcuts");
  else if (a.kind === "help") openSheet("help");
  else if (a.kind === "feedback") navigate("settings", "feedback");
}

function Palette(actions) {
  const [query, setQuery] = useState("");
  const [selected, setSelected] = useState(0);
  const input = useRef(null);
  useEffect(() => {
    requestAnimationFrame(() => input.current?.focus());
  }, []);
  const items = filterCommands(paletteCommands(t, launchFlags.isOn), query);
  const keys = (event) => {
    if (event.target.tagName === "BUTTON") return;
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      setSelected(stepSelection(selected, items.length, event.key === "ArrowDown"));
    } else if (event.key === "Enter") {
      event.preventDefault();
      if (items[selected]) run(items[selected], actions);
    }
  };
  const active = items[selected];
  return (
    <Modal label={t.palette} testId="cmdk-overlay" scrimTestId="cmdk-scrim" class="modal-card palette" onClose={() => closeSheet()}>
      <div class="palette-head" onKeyDown={keys}>
        <input ref={input} class="control" role="combobox" aria-expanded="true" aria-controls="palette-list" aria-label={t.typeCommand}
          placeholder={t.typeCommand} value={query} aria-activedescendant={active ? `palette-${active.id}` : undefined}
          data-testid="palette-input" onInput={(e) => { setQuery(e.currentTarget.value); setSelected(0); }} />
        <button type="button" class="icon-btn" aria-label={t.close} data-testid="palette-close" onClick={() => closeSheet()}>✕</button>
      </div>
      <ul id="palette-list" role="listbox" class="palette-list" aria-label={t.palette}>
        {items.map((c, i) => (
          <li id={`palette-${c.id}`} role="option" aria-selected={i === selected ? "true" : "false"} data-testid={`palette-${c.id}`}
            onPointerMove={() => setSelected(i)} onClick={() => run(c, actions)}>
            <strong>{c.title}</strong> <span class="muted">{c.hint}</span>
            {c.shortcut ? <kbd>{keyLabel(c.shortcut)}</kbd> : null}
          </li>
        ))}
      </ul>
      {items.length === 0 ? <p class="muted" data-testid="palette-empty">{t.noMatch}</p> : null}
      <p class="muted palette-foot">{t.footer} · {t.escToClose}</p>
    </Modal>
  );
}

function ShortcutsSheet() {
  return (
    <Modal label={t.shortcutsTitle} testId="shortcuts-sheet" onClose={() => closeSheet()}>
      <div class="sheet-handle" aria-hidden="true" />
      <h2>{t.shortcutsTitle}</h2>
      <Button kind="primary" autofocus onClick={() => closeSheet()}>{t.close}</Button>
      <dl class="shortcut-rows" data-testid="shortcut-rows">
        {shortcutRows(undefined, t.or).map((r) => <><dt>{t.bindings[r.label] ?? r.label}</dt><dd>{r.list.map((k, i) => <>{i ? t.or : ""}<kbd dir="ltr">{k}</kbd></>)}</dd></>)}
      </dl>
    </Modal>
  );
}

let versionAsked = false;
function HelpSheet() {
  const store = settingsStore();
  useEffect(() => {
    if (!versionAsked) {
      versionAsked = true;
      store.loadBuildInfo();
    }
  }, []);
  const version = store.version.value;
  const build = store.buildInfo.value;
  return (
    <Modal label={t.help} testId="help-sheet" onClose={() => closeSheet()}>
      <div class="sheet-handle" aria-hidden="true" />
      <h2>{t.help}</h2>
      <Button kind="primary" autofocus onClick={() => closeSheet()}>{t.close}</Button>
      <p>{t.version} <span data-testid="help-version">{version ?? t.notAvailable}</span></p>
      {build ? <p class="muted" data-testid="help-build">{buildLabel(build)}</p> : null}
      <ol data-testid="help-howtos">
        {t.howtos.map((h) => <li data-testid={`howto-${h.id}`}><strong>{h.title}</strong>: {platformSteps(h.steps)}</li>)}
      </ol>
      <h3>{t.whatsNew}</h3>
      <div data-testid="help-changelog">
        {parseChangelog(CHANGELOG).map((e) => (
          <section>
            <h4>{e.version} ({e.date})</h4>
            <ul>{e.items.map((item) => <li>{item}</li>)}</ul>
          </section>
        ))}
      </div>
    </Modal>
  );
}

export function Overlays(actions) {
  const which = overlay.value;
  if (which === "palette") return <Palette {...actions} />;
  if (which === "shortcuts") return <ShortcutsSheet />;
  if (which === "help") return <HelpSheet />;
  return null;
}
