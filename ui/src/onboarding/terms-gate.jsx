// The terms gate, the terms sheet and the first run, over the shell while
// no storage-key gate is up.
import { useEffect, useRef } from "preact/hooks";
import { onboardingText as t } from "../strings/tables/onboarding.js";
import { modelsText as mt } from "../strings/tables/models.js";
import { fill } from "../strings/language.js";
import { thisMachine } from "../strings/device.js";
import { LANGS, LANG_NAMES } from "../strings/i18n.js";
import { Button } from "../components/controls.jsx";
import { Modal } from "../components/modal.jsx";
import { trapTab } from "../components/focus.js";
import { settingsStore } from "../state/settings.js";
import { currentLanguage } from "../strings/language.js";
import { Character, Mark } from "../character/character.jsx";
import { characterStore } from "../character/character-store.js";
import { displayName, formatSize, speedLabel, recommendedEntry } from "../models/names.js";
import { termsStore, onboardingStore, focusComposerAfterGates } from "./stores.js";
import { HUB_CHOICE, refusalSentence } from "./onboarding-store.js";
import { launchFlags } from "../ipc/client.js";
import "./onboarding.css";

export function TermsSheet() {
  const terms = termsStore();
  if (!terms.sheetOpen.value) return null;
  const close = () => {
    terms.sheetOpen.value = false;
    requestAnimationFrame(() => document.querySelector("[data-terms-link]")?.focus());
  };
  return (
    <Modal label={t.termsTitle} testId="terms-sheet" class="modal-card terms-sheet" onClose={close}>
      <div class="sheet-handle" aria-hidden="true" />
      <header class="terms-sheet-head">
        <h2>{t.termsTitle}</h2>
        <Button kind="primary" autofocus onClick={close} data-testid="terms-sheet-close">{t.close}</Button>
      </header>
      <div class="terms-body" tabIndex={0}>
        <PrivacyNotice />
        <TermsOfUse />
      </div>
    </Modal>
  );
}

// The two documents, also read from the about page.
export function PrivacyNotice() {
  return t.notice.map((block) => (
    <section key={block.id}>
      <h3>{block.heading}</h3>
      <ul>{block.points.map((p) => <li>{p}</li>)}</ul>
    </section>
  ));
}

export function TermsOfUse() {
  return (
    <>
      <h3>{t.termsOfUse}</h3>
      <p>{t.aiNotice}</p>
      <ul>{t.terms.map((item) => <li><strong>{item.heading}.</strong> {item.body}</li>)}</ul>
    </>
  );
}

function TermsLink({ id }) {
  const terms = termsStore();
  return (
    <button type="button" class="link-btn" data-terms-link id={id} data-testid={id}
      onClick={() => { terms.sheetOpen.value = true; }}>{t.termsTitle}</button>
  );
}

export function TermsGate() {
  const terms = termsStore();
  const onboarding = onboardingStore();
  const state = terms.state.value;
  const shownOnboarding = onboarding.visibility.value === "show";
  const accept = useRef(null);
  const checking = (state === "unknown" || onboarding.visibility.value === "unknown") && !shownOnboarding;
  const visible = state !== "accepted" && !shownOnboarding;
  useEffect(() => {
    if (visible && !checking) requestAnimationFrame(() => accept.current?.focus());
  }, [visible, checking]);
  // Whichever answer comes last, the terms' or the first run's, lets the person in.
  const through = state === "accepted" && onboarding.visibility.value === "hidden";
  const wasThrough = useRef(through);
  useEffect(() => {
    if (through && !wasThrough.current) focusComposerAfterGates();
    wasThrough.current = through;
  }, [through]);
  if (!visible) return null;
  const saving = terms.saving.value;
  const first = t.notice[0];
  return (
    <Modal holdWindow labelledBy="terms-gate-title" testId="terms-gate" closeOnScrim={false} onClose={() => {}}>
      {checking ? <p role="status" data-testid="terms-checking">{t.checking}</p> : null}
      <h2 id="terms-gate-title">{terms.changed.value ? t.termsChanged : t.termsTitle}</h2>
      <p>{t.pleaseAccept}</p>
      {terms.changed.value ? <p>{t.changedLine}</p> : null}
      {terms.notice.value && !terms.saveFailed.value ? <p role="alert" class="error-line">{terms.notice.value}</p> : null}
      <p><TermsLink id="terms-gate-link" /></p>
      <p class="muted">{first.heading}. {first.points[0]}</p>
      <div class="modal-actions">
        {terms.saveFailed.value ? <Button onClick={terms.continueForNow} data-testid="terms-continue-now">{t.continueForNow}</Button> : null}
        <button type="button" ref={accept} class="btn btn-primary" disabled={!!saving || checking} data-testid="terms-accept"
          onClick={() => terms.acceptThen(() => {}, "card")}>
          {saving === "card" ? t.saving : t.accept}
        </button>
      </div>
      {terms.saveFailed.value ? <p role="alert" class="error-line" data-testid="terms-save-failed">{terms.notice.value}</p> : null}
    </Modal>
  );
}

function LanguageStep({ o }) {
  const store = settingsStore();
  const choose = async (code) => {
    if (store.state.peek() !== "ready") await store.load();
    await store.update({ language: code });
  };
  return (
    <>
      <Character character={characterStore().character.value} styleMode="full" pose="idle" size={68} customPhotoUrl={characterStore().customPhotoUrl.value}
        displayName={characterStore().name()} testId="onboarding-bot" decorative />
      <h2 id="onboarding-title">{t.headline}</h2>
      <p>{t.lead}</p>
      <ul class="promises">
        <li>{t.promiseMemory}</li>
        <li>{t.promiseOffline}</li>
        <li>{t.promiseAsks}</li>
      </ul>
      <div class="onboarding-language">
        <label for="onboarding-language">{t.language}</label>
        <select id="onboarding-language" class="control" data-testid="onboarding-language" value={currentLanguage()}
          onChange={(e) => choose(e.currentTarget.value)}>
          {LANGS.map((code) => <option value={code} lang={code}>{LANG_NAMES[code]}</option>)}
        </select>
      </div>
      <div class="modal-foot">
        <div class="modal-actions">
          <Button onClick={() => termsStore().acceptThen(() => o.markDone(), "skip")} data-testid="onboarding-skip">{t.skipSetup}</Button>
          <Button kind="primary" autofocus onClick={() => o.toModelStep()} data-testid="onboarding-continue">{t.continue}</Button>
        </div>
        {/* Skip setup accepts the terms here: the line says so before it is pressed. */}
        <p class="muted terms-line">{t.byContinuing}<TermsLink id="onboarding-first-terms-link" />.</p>
        <StepError o={o} />
      </div>
    </>
  );
}

function TierCard({ o, tier, entry, chosen, recommended }) {
  const device = thisMachine();
  const label = speedLabel(entry, o.labels.value[entry.id]);
  const space = o.space.value;
  const noSpace = space && space.modelId === entry.id && space.fits === false;
  const meta = [displayName(entry), formatSize(entry.sizeBytes), label ? mt.speed[label] : null].filter(Boolean).join(" · ");
  return (
    <label class="model-card" data-testid={`onboarding-tier-${tier}`} data-chosen={chosen ? "true" : "false"}>
      <input type="radio" name="your-model" value={entry.id} checked={chosen} data-model-id={entry.id}
        onChange={() => { o.choice.value = entry.id; }} />
      <span class="model-card-body">
        <span class="model-card-maker">{entry.provider ?? ""}</span>
        <strong>{t.tiers[tier]}</strong>
        {recommended ? <span class="badge">{t.recommended}</span> : null}
        <span class="muted">{meta}</span>
        {label === "slow" ? <span class="muted">{fill(t.slowWarning, { thisDevice: device })}</span> : null}
        {noSpace ? <span class="error-line">{t.noSpace}</span> : null}
      </span>
    </label>
  );
}

function ModelStep({ o }) {
  const device = thisMachine();
  const tiers = o.tiers();
  const chosen = o.preselected();
  const recommendedId = recommendedEntry(o.catalogue.value ?? [], o.labels.value)?.id ?? null;
  const group = useRef(null);
  const loading = o.catalogue.value === null;
  useEffect(() => {
    if (!loading) requestAnimationFrame(() => (group.current?.querySelector("input:checked") ?? group.current?.querySelector("input"))?.focus());
  }, [loading]);
  const hub = launchFlags.isOn("hub_search");
  const hasTiers = tiers.length > 0;
  const offered = hasTiers || hub;
  const reason = hasTiers ? null : o.emptyReason();
  const explain = {
    error: fill(t.catalogueError, { message: o.catalogueError.value }),
    loading: fill(t.finding, { thisDevice: device }),
    rechecking: t.checkingDevice,
    hardware: fill(t.hardwareUnknown, { thisDevice: device }),
    space: fill(t.noSpaceAny, { thisDevice: device }),
    none: fill(t.noneFit, { thisDevice: device }),
  }[reason];
  const fitting = o.refusalTiers();
  const installedChosen = chosen && o.installedModel(chosen);
  const startLabel = installedChosen ? t.startChatting : chosen === HUB_CHOICE ? t.openSearch : t.downloadAndStart;
  const terms = termsStore();
  const busy = o.working.value || !!terms.saving.value;
  const refusal = o.spaceRefusal.value;
  return (
    <>
      <h2 id="onboarding-title">{t.selectModel}</h2>
      <p>{fill(t.worksOffline, { thisDevice: device })}</p>
      <div ref={group} role="radiogroup" aria-label={fill(t.modelsFor, { thisDevice: device })} class="model-cards" data-testid="onboarding-models">
        {tiers.map(({ tier, entry }) => (
          <TierCard o={o} tier={tier} entry={entry} chosen={chosen === entry.id} recommended={entry.id === recommendedId} />
        ))}
        {hub ? (
          <label class="model-card" data-testid="onboarding-hub" data-chosen={chosen === HUB_CHOICE ? "true" : "false"}>
            <input type="radio" name="your-model" value={HUB_CHOICE} checked={chosen === HUB_CHOICE}
              onChange={() => { o.choice.value = HUB_CHOICE; }} />
            <span class="model-card-body"><strong>{t.searchHub}</strong><span class="muted">{t.anyGguf}</span></span>
          </label>
        ) : null}
        {!hasTiers ? (
          <p data-testid="onboarding-explain" data-reason={reason}>{explain}</p>
        ) : null}
        {reason === "hardware" ? <Button small onClick={o.checkAgain} data-testid="onboarding-check-again">{t.checkAgain}</Button> : null}
        {!hasTiers && !loading ? (
          <>
            <Button small disabled={o.importing.value} onClick={o.importFile} data-testid="onboarding-import">
              {o.importing.value ? t.importing : t.importFile}
            </Button>
            <p class="muted">{t.importNote}</p>
          </>
        ) : null}
      </div>
      {refusal ? (
        <div role="alert" class="error-line" data-testid="onboarding-space-refusal">
          <p>{refusalSentence(refusal, fitting, { thisDevice: device, texts: t, lang: currentLanguage() })}</p>
          {fitting.map((x) => (
            <Button small onClick={() => o.chooseInstead(x.modelId)} data-testid={`onboarding-refusal-${x.tier}`}>
              {`${t.tiers[x.tier] ?? x.tier} · ${formatSize(x.sizeBytes)}`}
            </Button>
          ))}
        </div>
      ) : null}
      {offered && !chosen ? <p class="muted">{t.chooseToContinue}</p> : null}
      <div class="modal-foot">
        <div class="modal-actions">
          <Button onClick={o.back} disabled={busy} data-testid="onboarding-back">{t.back}</Button>
          {offered ? (
            <Button kind="primary" disabled={!chosen || busy} data-testid="onboarding-start"
              onClick={() => terms.acceptThen(() => o.start(), "card")}>{startLabel}</Button>
          ) : null}
        </div>
        <p class="muted terms-line">{t.byContinuing}<TermsLink id="onboarding-terms-link" />.</p>
        {terms.saveFailed.value ? (
          <p role="alert" class="error-line">{terms.notice.value} <Button small onClick={terms.continueForNow}>{t.continueForNow}</Button></p>
        ) : null}
        <Button kind="quiet" disabled={busy} data-testid="onboarding-skip"
          onClick={() => terms.acceptThen(() => o.markDone(), "skip")}>{terms.saving.value === "skip" ? t.saving : t.skipSetup}</Button>
        <StepError o={o} />
      </div>
    </>
  );
}

// Stays in the foot with the buttons, in sight however far the step scrolls.
function StepError({ o }) {
  return o.error.value ? (
    <p role="alert" class="error-line" data-testid="onboarding-error">
      {o.error.value} <Button small onClick={o.closeForRun}>{t.closeAnyway}</Button>
    </p>
  ) : null;
}

function WifiQuestion({ o }) {
  const q = o.wifiQuestion.value;
  if (!q) return null;
  return (
    <Modal labelledBy="wifi-title" testId="wifi-question" onClose={() => { o.wifiQuestion.value = null; }}>
      <h2 id="wifi-title">{fill(t.wifiQuestion, { size: q.size })}</h2>
      <div class="modal-actions">
        <Button onClick={() => o.answerWifi(false)}>{t.downloadNow}</Button>
        <Button kind="primary" autofocus onClick={() => o.answerWifi(true)}>{t.waitForWifi}</Button>
      </div>
    </Modal>
  );
}

export function Onboarding() {
  const o = onboardingStore();
  const card = useRef(null);
  if (o.visibility.value !== "show") return null;
  const step = o.step.value;
  const keys = (event) => {
    if (event.target.closest?.("[data-testid=terms-sheet], [data-testid=licence-sheet], [data-testid=wifi-question]")) return;
    if (event.key === "Escape") {
      event.preventDefault();
      o.closeForRun();
    } else trapTab(event, card.current);
  };
  return (
    <Modal holdWindow labelledBy="onboarding-title" testId="onboarding" closeOnScrim={false} class="modal-card onboarding"
      dialogRef={card} onKeyDown={keys} data-step={step}>
      <span class="logo-mark" role="img" aria-label={t.welcome}><Mark width={40} /></span>
      <p class="muted" data-testid="onboarding-step-count">{fill(t.stepOf, { n: step === "language" ? 1 : 2, total: 2 })}</p>
      <div class="step-dots" aria-hidden="true"><span data-on={step === "language" ? "true" : "false"} /><span data-on={step === "model" ? "true" : "false"} /></div>
      {step === "language" ? <LanguageStep o={o} /> : <ModelStep o={o} />}
      <WifiQuestion o={o} />
    </Modal>
  );
}
