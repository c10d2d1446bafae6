// The privacy section: where the data lives, what the app promises, web
// search and its service, the crash report offer and the tool log.
import { useState } from "preact/hooks";
import { keepTypingFocus, useAfterKeys } from "../chat/key-settle.js";
import { settingsText } from "../strings/tables/settings.js";
import { fill } from "../strings/language.js";
import { thisMachine, possessive } from "../strings/device.js";
import { Button, Select, Switch, TextField } from "../components/controls.jsx";
import { Modal } from "../components/modal.jsx";
import { SettingRow, SettingsGroup } from "../components/settings-blocks.jsx";
import { settingsStore, webSearchPatch } from "../state/settings.js";
import { launchFlags } from "../ipc/client.js";
import { CrashFactsLink } from "../crash/crash-facts-dialog.jsx";
import { SEARCH_PRESETS, searchAddressOk, serviceChoice } from "./web-search.js";
import { ToolLogSection } from "../tools/tool-log-section.jsx";

function WebSearch({ settings, usable, update }) {
  const t = settingsText.privacy;
  const on = settings?.webSearch === true;
  const [custom, setCustom] = useState(null);
  const [typed, setTyped] = useState(null);
  const [urlError, setUrlError] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const choice = custom ? "custom" : serviceChoice(settings?.webSearchEndpoint);
  const text = typed ?? (choice === "custom" ? settings?.webSearchEndpoint ?? "" : "");
  const save = async () => {
    const url = text.trim();
    if (!searchAddressOk(url)) return setUrlError(true);
    const ok = await update({ webSearchEndpoint: url });
    if (!ok && !settingsStore().error.peek()) setUrlError(true);
  };
  const saveByPress = useAfterKeys(save);
  return (
    <>
      <SettingRow id="web-search" label={t.webSearch} hint={on ? t.webSearchOn : t.webSearchOff}>
        <Switch id="web-search" checked={on} disabled={!usable} label={t.webSearch} onChange={(v) => update(webSearchPatch(v))} />
      </SettingRow>
      {on ? (
        <>
          <SettingRow id="web-search-service" label={t.service} hint={t.serviceHint}>
            <Select id="web-search-service" label={t.service} value={choice} disabled={!usable}
              options={[{ value: "", label: t.builtIn }, { value: SEARCH_PRESETS.brave, label: "Brave Search" }, { value: SEARCH_PRESETS.mojeek, label: "Mojeek" }, { value: "custom", label: t.custom }]}
              onChange={(v) => {
                if (v === "custom") return setCustom(true);
                setCustom(false);
                setTyped(null);
                update({ webSearchEndpoint: v });
              }} />
          </SettingRow>
          {choice === "custom" ? (
            <SettingRow id="web-search-custom-url" label={t.custom} hint={t.customHint} error={urlError ? t.urlError : null} stacked>
              <div class="settings-inline">
                <TextField id="web-search-custom-url" type="url" value={text} disabled={!usable} placeholder="https://search.example.org/search"
                  aria-invalid={urlError ? "true" : undefined}
                  onInput={(e) => { setTyped(e.currentTarget.value); setUrlError(false); }}
                  onKeyDown={(e) => { if (e.key === "Enter") { e.preventDefault(); save(); } }} />
                <Button small disabled={!usable} onClick={saveByPress} onMouseDown={keepTypingFocus} data-testid="web-search-custom-save">{t.save}</Button>
              </div>
            </SettingRow>
          ) : null}
          <SettingRow id="web-search-unmasked" label={t.mask} hint={t.maskHint}>
            <Switch id="web-search-unmasked" checked={settings?.webSearchUnmasked !== true} disabled={!usable} label={t.mask}
              onChange={(v) => (v ? update({ webSearchUnmasked: false }) : setConfirming(true))} />
          </SettingRow>
        </>
      ) : null}
      {confirming ? (
        <Modal alert labelledBy="web-unmasked-title" testId="web-unmasked-sheet"
          onClose={() => { setConfirming(false); document.getElementById("web-search-unmasked")?.focus(); }}>
          <h2 id="web-unmasked-title">{t.unmaskedTitle}</h2>
          <p>{t.unmaskedBody}</p>
          <div class="modal-actions">
            <Button autoFocus onClick={() => { setConfirming(false); document.getElementById("web-search-unmasked")?.focus(); }}>{t.cancel}</Button>
            <Button kind="danger" data-testid="web-unmasked-confirm" onClick={() => {
              setConfirming(false);
              update({ webSearchUnmasked: true });
              document.getElementById("web-search-unmasked")?.focus();
            }}>{t.turnOn}</Button>
          </div>
        </Modal>
      ) : null}
    </>
  );
}

export function PrivacySection() {
  const t = settingsText.privacy;
  const store = settingsStore();
  const settings = store.settings.value;
  const usable = store.state.value === "ready" && !!settings;
  const update = (patch) => store.update(patch);
  const offer = settings?.crashReportOffer !== false;
  return (
    <SettingsGroup id="privacy" title={settingsText.sections.privacy} lead={t.lead} page>
      <p class="settings-para" data-testid="privacy-on-device">{fill(t.onDevice, { device: thisMachine() })}</p>
      <details class="settings-disclosure" data-testid="privacy-promises">
        <summary>{t.howTitle}</summary>
        <ul>
          {t.points.map((p, i) => (
            <li key={i}><strong>{fill(p.bold, { device: possessive() })}</strong>{p.rest}</li>
          ))}
        </ul>
      </details>
      {launchFlags.isOn("web_search") ? <WebSearch settings={settings} usable={usable} update={update} /> : null}
      <SettingRow id="crash-report-offer" label={t.crashOffer} hint={offer ? t.crashOfferOn : t.crashOfferOff}>
        <Switch id="crash-report-offer" checked={offer} disabled={!settings} label={t.crashOffer} onChange={(v) => update({ crashReportOffer: v })} />
      </SettingRow>
      <CrashFactsLink />
      <ToolLogSection />
    </SettingsGroup>
  );
}
