// The shortcuts section: the quick ask switch and its keys, caught from
// the next key press, checked before anything is written; then the
// window's own shortcuts.
import { useState } from "preact/hooks";
import { settingsText } from "../strings/tables/settings.js";
import { shortcutKeysText } from "../strings/tables/shortcut-keys.js";
import { paletteText } from "../strings/tables/palette.js";
import { fill } from "../strings/language.js";
import { ltrIsolate } from "../strings/formats.js";
import { Switch } from "../components/controls.jsx";
import { SettingRow, SettingsGroup } from "../components/settings-blocks.jsx";
import { settingsStore } from "../state/settings.js";
import { isMac, shortcutRows } from "../palette/shortcuts.js";
import { captureKey, checkAccel, keysLabel, DEFAULT_QUICK_ASK_KEYS } from "./shortcut-rules.js";

export function ShortcutsSection() {
  const t = shortcutKeysText;
  const store = settingsStore();
  const settings = store.settings.value;
  const usable = store.state.value === "ready" && !!settings;
  const mac = isMac();
  const [capturing, setCapturing] = useState(false);
  const [error, setError] = useState(null);
  const on = settings?.quickAsk === true;
  const stored = typeof settings?.quickAskAccel === "string" && settings.quickAskAccel ? settings.quickAskAccel : DEFAULT_QUICK_ASK_KEYS;
  const keys = keysLabel(stored, { mac });

  const onKey = (event) => {
    if (!capturing) return;
    event.preventDefault();
    event.stopPropagation();
    const read = captureKey(event, { mac });
    if (!read) return;
    setCapturing(false);
    if (read.cancel) return;
    const verdict = checkAccel(read.accel, { mac });
    if (verdict === "modifier") return setError(t.needsModifier);
    if (verdict === "quick_capture") return setError(t.quickCaptureClash);
    setError(null);
    if (read.accel !== stored) store.update({ quickAskAccel: read.accel });
  };

  const blocked = on && settings?.quickAskBlocked === true ? fill(t.blocked, { keys: ltrIsolate(keys) }) : null;
  return (
    <SettingsGroup id="shortcuts" title={settingsText.sections.shortcuts} lead={t.lead} page>
      <SettingRow id="quick-ask" label={t.quickAsk} hint={fill(t.hint, { keys: ltrIsolate(keys) })} error={error ?? blocked}>
        <Switch id="quick-ask" checked={on} disabled={!usable} label={t.quickAsk} onChange={(v) => store.update({ quickAsk: v })} />
        <button type="button" id="quick-ask-keys" class="btn btn-secondary" data-testid="quick-ask-keys" disabled={!usable || !on}
          data-capturing={capturing ? "true" : "false"} aria-label={fill(t.change, { keys: ltrIsolate(keys) })}
          onClick={() => { setError(null); setCapturing(true); }} onKeyDown={onKey} onBlur={() => setCapturing(false)}>
          {capturing ? t.capturing : keys}
        </button>
      </SettingRow>
      <h2 class="settings-subhead">{t.listTitle}</h2>
      <dl class="shortcut-rows" data-testid="shortcut-rows">
        {shortcutRows(mac, paletteText.or).map((r) => <><dt>{paletteText.bindings[r.label] ?? r.label}</dt><dd>{r.list.map((k, i) => <>{i ? paletteText.or : ""}<kbd dir="ltr">{k}</kbd></>)}</dd></>)}
      </dl>
    </SettingsGroup>
  );
}
