// The small pieces every models list is drawn with: maker marks, fit and
// speed badges, capability chips, the licence tag and the empty state.
import { modelsScreenText as t } from "../strings/tables/models-screen.js";
import { modelsText } from "../strings/tables/models.js";
import { fill } from "../strings/language.js";
import { thisMachine } from "../strings/device.js";
import { invoke } from "../ipc/client.js";
import { makerMark } from "./catalogue.js";
import { speedLabel } from "./names.js";
import { modelsStore } from "./stores.js";

const AUDIO_WORDS = /audio|whisper|kokoro|parakeet|speech|voice|tts|stt|bark|orpheus/i;

export function capabilityChips(model, deviceClass = "computer") {
  const tags = Array.isArray(model.tags) ? model.tags : [];
  const audio = tags.some((x) => /^(audio|voice|speech)$/i.test(x)) || AUDIO_WORDS.test(`${model.id ?? ""} ${model.name ?? ""} ${model.hubRepo ?? ""}`);
  const verified = model.verified?.[deviceClass]?.loaded ? model.verified[deviceClass] : null;
  const vision = verified ? !!verified.vision : !!model.vision;
  const tools = verified ? !!verified.tools : !!model.tools;
  const good = tools && !!model.goodWithTools;
  const chips = [audio ? { key: "audio", verified: true } : { key: "text", verified: true }];
  if (vision) chips.push({ key: "vision", verified: !!verified });
  if (good) chips.push({ key: "goodTools", verified: !!verified });
  else if (tools) chips.push({ key: "tools", verified: !!verified });
  if (model.reasoning || model.canReason) chips.push({ key: "reasoning", verified: !!verified });
  return chips;
}

export function Chips({ model, words = true }) {
  return (
    <span class="cap-chips" role="group" aria-label={t.capabilities}>
      {capabilityChips(model).map((c) => (
        <span key={c.key} class="cap-chip" data-verified={c.verified ? "true" : "false"} title={t.chipLabel[c.key]} aria-label={t.chipLabel[c.key]}>
          {words ? t.chipWord[c.key] : null}
        </span>
      ))}
    </span>
  );
}

export function MakerBadge({ model, size = 18 }) {
  const mark = makerMark(model);
  const label = model.provider || mark.mark || mark.monogram;
  return (
    <span class="maker-badge" data-mark={mark.mark ?? "monogram"} style={{ width: `${size}px`, height: `${size}px` }} title={label} aria-label={label} role="img">
      {mark.monogram ?? mark.mark.slice(0, 1).toUpperCase()}
    </span>
  );
}

export function FitBadge({ fit }) {
  if (!fit) return null;
  const advice = fill(t.fitAdvice[fit] ?? t.fitAdvice.unknown, { thisDevice: thisMachine() });
  return <span class="fit-badge" data-fit={fit} data-testid="fit-badge" title={advice}>{t.fitWord[fit] ?? t.fitWord.unknown}</span>;
}

const LABEL_FIT = { runs_well: "fits", slow: "tight", too_big: "tooBig" };
// Without a given reply, the app's label reply the screen keeps for it.
export function SpeedBadge({ model, cached }) {
  const label = speedLabel(model, cached === undefined ? modelsStore().speedLabels.value[model.id] ?? null : cached);
  if (!label) return null;
  return <span class="fit-badge" data-fit={LABEL_FIT[label]} data-testid="speed-label">{modelsText.speed[label]}</span>;
}

export const licenceWord = (licence) => {
  const text = String(licence ?? "");
  if (text.toLowerCase() === "other") return "Other";
  if (text === "" || text.toLowerCase() === "unknown") return "Unknown";
  return text;
};

// Only https addresses open, and only in the person's browser.
export function openLink(url) {
  if (!/^https:\/\//i.test(String(url ?? ""))) return;
  invoke("plugin:opener|open_url", { url }).catch(() => {});
}

export function LicenceTag({ model }) {
  const word = licenceWord(model.licence);
  const text = fill(t.licenceTag, { licence: word });
  if (!/^https:\/\//i.test(String(model.licenceUrl ?? ""))) return <span class="licence-tag">{text}</span>;
  return (
    <a class="licence-tag" href={model.licenceUrl} aria-label={fill(t.readLicenceOf, { licence: word, name: model.name ?? "" })}
      onClick={(e) => { e.preventDefault(); openLink(model.licenceUrl); }}>{text}</a>
  );
}

export function Skeleton() {
  return (
    <div class="model-skeleton" role="status" aria-label={t.loading}>
      <span /><span /><span />
    </div>
  );
}

export function NoticeBar({ notice, onDismiss }) {
  if (!notice) return null;
  return (
    <div class="models-notice" data-tone={notice.tone} role={notice.tone === "error" ? "alert" : "status"} data-testid="models-notice">
      <span>{notice.text}</span>
      <button type="button" class="btn btn-quiet btn-small" onClick={onDismiss}>{t.dismiss}</button>
    </div>
  );
}
