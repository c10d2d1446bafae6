// The about section: version and build, what this build leaves out, the
// legal texts in an in-app reader, the open-source licence list read from
// the app's own files, the install label and a way to the feedback note.
import { signal } from "@preact/signals";
import { useEffect, useLayoutEffect, useState } from "preact/hooks";
import { helpAboutText } from "../strings/tables/help-about.js";
import { settingsText } from "../strings/tables/settings.js";
import { supportText } from "../strings/tables/support.js";
import { fill } from "../strings/language.js";
import { thisMachine } from "../strings/device.js";
import { Button, LinkButton, Switch, TextField } from "../components/controls.jsx";
import { Modal } from "../components/modal.jsx";
import { SettingRow, SettingsGroup } from "../components/settings-blocks.jsx";
import { settingsStore } from "../state/settings.js";
import { call } from "../ipc/client.js";
import { updateStore, promptShows, resultLine } from "./update-store.js";
import { PrivacyNotice, TermsOfUse } from "../onboarding/terms-gate.jsx";
import { buildWords, versionWords } from "./feedback-rules.js";
import { licenceGroups, matchingPackages, readLicences } from "./licence-rules.js";
import { Mark } from "../character/character.jsx";
import { focusWhenFree } from "../components/focus.js";

// What this build leaves out, in the README's order.
const NOT_IN_BUILD = ["tools", "toolServers", "pictures", "updates", "knowledgeModel", "phone", "catalogue"];

// Loaded once per run; again only after a failure.
const licences = signal({ state: "idle", file: null });
const installLabel = signal({ state: "idle", label: null });

async function loadLicences() {
  licences.value = { state: "loading", file: null };
  try {
    const reply = await fetch(new URL("/licences.json", window.location.href).href);
    const file = readLicences(reply.ok ? await reply.json() : null);
    licences.value = file ? { state: "ready", file } : { state: "failed", file: null };
  } catch {
    licences.value = { state: "failed", file: null };
  }
}

function acceptedLine(t) {
  const v = settingsStore().settings.value?.termsAccepted;
  return typeof v === "string" && v !== "" ? fill(t.accepted, { version: v }) : t.notAccepted;
}

function LegalReader({ doc, back }) {
  const t = helpAboutText;
  const title = doc === "privacy" ? t.privacyPolicy : t.termsOfUse;
  return (
    <section class="settings-group" data-testid="about-legal-reader" aria-labelledby="about-reader-title">
      <Button small kind="quiet" onClick={back} data-testid="about-back">{t.backToAbout}</Button>
      <h1 id="about-reader-title" class="settings-group-title" tabIndex={-1}>{title}</h1>
      <span class="al-badge">{t.offline}</span>
      <p class="muted">{acceptedLine(t)}</p>
      <div class="al-storage-card terms-body">{doc === "privacy" ? <PrivacyNotice /> : <TermsOfUse />}</div>
    </section>
  );
}

function LicenceEntry({ entry, texts }) {
  const t = helpAboutText;
  const [open, setOpen] = useState(false);
  return (
    <li class="licence-entry" data-testid="licence-entry" data-name={entry.name}>
      <strong dir="ltr">{entry.name}</strong>
      <span class="muted"> {fill(t.versionOf, { version: entry.version })} · {fill(t.declaredAs, { licence: entry.licence })}</span>
      {entry.copyright ? <p dir="ltr"><span class="muted">{t.copyright}: </span>{entry.copyright}</p> : null}
      {entry.note ? <p class="muted">{entry.note}</p> : null}
      {entry.url ? <p class="muted" dir="ltr">{fill(t.source, { url: entry.url })}</p> : null}
      {entry.texts?.length ? (
        <Button small kind="quiet" aria-expanded={open ? "true" : "false"} onClick={() => setOpen(!open)}>{open ? t.hideText : t.showText}</Button>
      ) : null}
      {open ? entry.texts.map((id) => <pre key={id} class="dev-log" dir="ltr">{texts[id] ?? ""}</pre>) : null}
    </li>
  );
}

function LicenceList({ back }) {
  const t = helpAboutText;
  const [query, setQuery] = useState("");
  const [opened, setOpened] = useState(() => new Set());
  useEffect(() => {
    if (licences.peek().state === "idle") loadLicences();
    document.getElementById("licences-title")?.focus();
  }, []);
  const l = licences.value;
  const searching = query.trim() !== "";
  const found = l.file ? matchingPackages(l.file.packages, query) : [];
  const toggle = (name) => {
    const next = new Set(opened);
    if (next.has(name)) next.delete(name); else next.add(name);
    setOpened(next);
  };
  return (
    <section class="settings-group" data-testid="about-licences" aria-labelledby="licences-title">
      <Button small kind="quiet" onClick={back} data-testid="about-back">{t.backToAbout}</Button>
      <h1 id="licences-title" class="settings-group-title" tabIndex={-1}>{t.licences}</h1>
      <span class="al-badge">{t.offline}</span>
      <p>{t.licencesLead}</p>
      {l.state === "failed" ? (
        <div class="settings-error" role="alert"><p>{t.licencesFailed}</p><Button small onClick={loadLicences}>{t.tryAgain}</Button></div>
      ) : l.state !== "ready" ? <p role="status">{t.licencesReading}</p> : (
        <>
          <label for="licence-search">{t.searchLicences}</label>
          <TextField id="licence-search" data-testid="licence-search" type="search" value={query} placeholder={t.searchPlaceholder}
            onInput={(e) => setQuery(e.currentTarget.value)} />
          <p role="status" data-testid="licence-count">{found.length ? fill(t.matches, { n: found.length }) : t.noPackage}</p>
          {licenceGroups(found).map((g) => {
            const open = searching || opened.has(g.name);
            return (
              <div key={g.name} class="licence-group">
                <button type="button" class="settings-disclosure licence-toggle" aria-expanded={open ? "true" : "false"} onClick={() => toggle(g.name)}>
                  <strong>{g.name}</strong> <span class="muted">{fill(t.groupCount, { n: g.entries.length })}</span>
                </button>
                {open ? <ul>{g.entries.map((e) => <LicenceEntry key={`${e.kind}:${e.name}`} entry={e} texts={l.file.texts} />)}</ul> : null}
              </div>
            );
          })}
        </>
      )}
    </section>
  );
}


function InstallSheet() {
  const t = supportText.update;
  const u = updateStore();
  const s = u.state.value;
  return (
    <Modal labelledBy="update-install-title" testId="update-install-sheet" closeOnScrim={!s.installing}
      onClose={() => { if (!s.installing) u.decline(); }}>
      <h2 id="update-install-title" tabIndex={-1} autoFocus>{t.sheetTitle}</h2>
      <p>{fill(t.sheetBody, { version: s.result?.version ?? "" })}</p>
      <div class="modal-actions">
        <Button kind="primary" data-testid="update-install-now" disabled={s.installing} onClick={() => u.install()}>{t.install}</Button>
        <Button data-testid="update-install-decline" disabled={s.installing} onClick={() => u.decline()}>{t.notNow}</Button>
      </div>
    </Modal>
  );
}

function UpdatesBlock() {
  const t = supportText.update;
  const store = settingsStore();
  const u = updateStore();
  const s = u.state.value;
  const ready = store.state.value === "ready" && !!store.settings.value;
  const on = store.settings.value?.checkForUpdates !== false;
  const line = resultLine(s, t);
  return (
    <>
      <SettingRow id="about-updates" label={t.label} hint={on ? t.on : t.off}>
        <Switch id="about-updates" testId="about-updates" checked={on} disabled={!ready || s.checking} label={t.label}
          onChange={(v) => store.update({ checkForUpdates: v })} />
      </SettingRow>
      <div class="al-buttons">
        <Button id="about-check-now" data-testid="about-check-now" disabled={!ready || s.checking} onClick={() => u.checkNow()}>{t.checkNow}</Button>
      </div>
      <p role="status" class="muted" data-testid="about-update-result">{line ?? ""}</p>
      {promptShows(s) ? <InstallSheet /> : null}
    </>
  );
}

// What replaces the about page while open; closed when the section is left.
const view = signal(null);

export function AboutSection() {
  const t = helpAboutText;
  const store = settingsStore();
  // Asked before the first paint, so the answers are drawn in that frame.
  useLayoutEffect(() => {
    if (!store.buildInfo.peek()) store.loadBuildInfo?.();
    if (installLabel.peek().state !== "ready") {
      installLabel.value = { state: "loading", label: null };
      call("feedback_device_label").then(
        (label) => { installLabel.value = typeof label === "string" && label ? { state: "ready", label } : { state: "failed", label: null }; },
        () => { installLabel.value = { state: "failed", label: null }; },
      );
    }
    return () => { view.value = null; };
  }, []);
  const back = () => {
    const was = view.peek();
    view.value = null;
    focusWhenFree(() => document.getElementById(was === "licences" ? "about-licences-open" : `about-legal-${was}`));
  };
  if (view.value === "licences") return <LicenceList back={back} />;
  if (view.value) return <LegalReader doc={view.value} back={back} />;

  const version = store.version.value;
  const { shown, beta } = versionWords(version);
  const label = installLabel.value;
  const labelLine = label.state === "ready" ? fill(t.installLabel, { label: label.label, device: thisMachine() })
    : label.state === "failed" ? t.installMissing : t.installLoading;
  return (
    <SettingsGroup id="about" title={settingsText.sections.about} page plain>
      <section class="al-storage-card about-brand" data-testid="about-brand">
        <Mark width={28} />
        <strong class="about-wordmark">Tolvar</strong>
        {beta ? <span class="al-badge" data-testid="about-beta">{fill(t.betaBadge, { version: shown })}</span> : null}
        <p>{t.tagline}</p>
        <span class="al-badge" data-testid="about-build">{buildWords(store.buildInfo.value, t)}</span>
      </section>
      <SettingRow id="about-version" label={t.version}>
        <span data-testid="about-version" dir="ltr">{version || t.notAvailable}</span>
      </SettingRow>
      <UpdatesBlock />
      <details id="about-not-in-build-row" class="settings-disclosure" data-testid="about-not-in-build">
        <summary>{t.notInBuild}</summary>
        <ul>{NOT_IN_BUILD.map((key) => <li key={key}>{t.notInBuildItems[key]}</li>)}</ul>
      </details>
      <h2 class="settings-subhead">{t.legal}</h2>
      <div class="al-buttons">
        <Button id="about-legal-privacy" data-testid="about-legal-privacy" onClick={() => { view.value = "privacy"; }}>{t.privacyPolicy}</Button>
        <Button id="about-legal-terms" data-testid="about-legal-terms" onClick={() => { view.value = "terms"; }}>{t.termsOfUse}</Button>
      </div>
      <SettingRow id="about-licences" label={t.licences} hint={t.licencesHint}>
        <Button id="about-licences-open" data-testid="about-licences-open" onClick={() => { view.value = "licences"; }}>{t.viewLicences}</Button>
      </SettingRow>
      <section class="al-storage-card" data-testid="about-notice">
        <h2>{t.noticeCard}</h2>
        <p>{acceptedLine(t)}</p>
        <p>{fill(settingsText.privacy.onDevice, { device: thisMachine() })}</p>
        <details class="settings-disclosure">
          <summary>{t.readNotice}</summary>
          <PrivacyNotice />
          <TermsOfUse />
        </details>
      </section>
      <details class="settings-disclosure" open data-testid="about-install">
        <summary>{t.thisInstall}</summary>
        <p>{labelLine}</p>
      </details>
      <SettingRow id="about-feedback" label={t.feedbackRow} hint={t.feedbackRowHint}>
        <LinkButton href="#/settings/feedback" data-testid="about-feedback-link">{t.sendFeedback}</LinkButton>
      </SettingRow>
    </SettingsGroup>
  );
}
