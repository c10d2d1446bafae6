// The assistant's drawings: the robot in its styles and poses, the app's
// mark and the eyes that stand for the assistant in small places. All of it
// is our own SVG; colours come from style variables so the themes reach it,
// and every motion is a style animation the reduced-motion rule turns off.
import { characterText as t } from "../strings/tables/character.js";
import { fill } from "../strings/language.js";
import {
  CHARACTERS, normalizeChoice, normalizeStyle, normalizePose, drawnCharacter, mouthShape, poseParts, poseBadge, initialOf, displayName,
} from "./character-rules.js";
import "./character.css";

// ----- the head, in a 64 × 64 box -----

function Headgear({ kind }) {
  switch (kind) {
    case "spark-bobble":
      return (
        <g class="bot-antenna">
          <path d="M32 9 V2" class="bot-stroke" />
          <path d="M32 -3 l1.6 3.4 3.4 1.6 -3.4 1.6 -1.6 3.4 -1.6 -3.4 -3.4 -1.6 3.4 -1.6z" class="bot-accent-fill" />
        </g>
      );
    case "bow-crest":
      return <path class="bot-accent-fill bot-antenna" d="M32 8 l-9 -6 q-3 4 0 9z M32 8 l9 -6 q3 4 0 9z M30 6 h4 v4 h-4z" />;
    case "headphones":
      return (
        <g class="bot-antenna">
          <path d="M8 32 Q8 4 32 4 Q56 4 56 32" class="bot-stroke bot-band" fill="none" />
          <rect x="2" y="26" width="8" height="16" rx="3" class="bot-accent-fill" />
          <rect x="54" y="26" width="8" height="16" rx="3" class="bot-accent-fill" />
        </g>
      );
    case "star-halo":
      return (
        <g class="bot-antenna">
          <ellipse cx="32" cy="4" rx="14" ry="3.4" class="bot-halo" fill="none" />
          <path d="M32 -2 l1.3 2.7 3 .4 -2.2 2 .6 3 -2.7 -1.5 -2.7 1.5 .6 -3 -2.2 -2 3 -.4z" class="bot-accent-fill" />
        </g>
      );
    case "crown-ridge":
      return <path class="bot-accent-fill bot-antenna" d="M20 10 L23 2 L28 7 L32 0 L36 7 L41 2 L44 10 Z" />;
    default:
      return null;
  }
}

function Eyes({ kind }) {
  if (kind === "closed") {
    return (
      <g class="bot-eyes">
        <path d="M20 37 q4 3 8 0" class="bot-eye-line" />
        <path d="M36 37 q4 3 8 0" class="bot-eye-line" />
      </g>
    );
  }
  if (kind === "happy") {
    return (
      <g class="bot-eyes">
        <path d="M20 38 q4 -5 8 0" class="bot-eye-line" />
        <path d="M36 38 q4 -5 8 0" class="bot-eye-line" />
      </g>
    );
  }
  const r = kind === "wide" ? 4.2 : 3.5;
  return (
    <g class="bot-eyes">
      <circle cx="24" cy="36" r={r} class="bot-eye" />
      <circle cx="40" cy="36" r={r} class="bot-eye" />
      <circle cx="25.2" cy="34.8" r="1.1" class="bot-eye-shine" />
      <circle cx="41.2" cy="34.8" r="1.1" class="bot-eye-shine" />
    </g>
  );
}

function FacialDetail({ kind }) {
  switch (kind) {
    case "blush":
      return <g class="bot-blush"><ellipse cx="18" cy="42" rx="3" ry="1.6" /><ellipse cx="46" cy="42" rx="3" ry="1.6" /></g>;
    case "lashes-blush":
      return (
        <g>
          <path d="M19 32 l-2 -2 M29 32 l2 -2 M35 32 l-2 -2 M45 32 l2 -2" class="bot-eye-line bot-thin" />
          <g class="bot-blush"><ellipse cx="18" cy="42" rx="3" ry="1.6" /><ellipse cx="46" cy="42" rx="3" ry="1.6" /></g>
        </g>
      );
    case "brow-band":
      return <path d="M19 30 h10 M35 30 h10" class="bot-eye-line bot-thin" />;
    case "lashes-sparkles":
      return (
        <g>
          <path d="M19 32 l-2 -2 M45 32 l2 -2" class="bot-eye-line bot-thin" />
          <path d="M49 29 l.8 1.7 1.7 .8 -1.7 .8 -.8 1.7 -.8 -1.7 -1.7 -.8 1.7 -.8z" class="bot-sparkle" />
          <path d="M14 44 l.6 1.3 1.3 .6 -1.3 .6 -.6 1.3 -.6 -1.3 -1.3 -.6 1.3 -.6z" class="bot-sparkle" />
        </g>
      );
    case "glasses":
      return (
        <g class="bot-glasses" fill="none">
          <circle cx="24" cy="36" r="6" /><circle cx="40" cy="36" r="6" /><path d="M30 36 h4" />
        </g>
      );
    default:
      return null;
  }
}

const VISEMES = ["M28 45 h8", "M28 44.5 q4 2 8 0 q-4 1.2 -8 0", "M28 44 q4 3.4 8 0 q-4 1.6 -8 0", "M27.5 43.5 q4.5 5 9 0 q-4.5 2 -9 0", "M27 43 q5 7 10 0 q-5 2.4 -10 0"];

function Mouth({ kind, shape }) {
  if (kind === "flat") return <path d="M28 45 h8" class="bot-mouth-line" />;
  if (kind === "curve") return <path d="M29 46 q3 -2.4 6 0" class="bot-mouth-line" />;
  if (kind === "smile-small") return <path d="M29.5 44.5 q2.5 2 5 0" class="bot-mouth-line" />;
  if (kind === "viseme") return <path d={VISEMES[shape] ?? VISEMES[0]} class={shape === 0 ? "bot-mouth-line" : "bot-mouth"} data-mouth={shape} />;
  return <path d="M28 44 q4 3.6 8 0" class="bot-mouth-line" />;
}

function Head({ character, parts, shape }) {
  const c = CHARACTERS[character];
  return (
    <g class="bot-head">
      <Headgear kind={c.headgear} />
      {/* The helmet's top follows the mark: two peaks. */}
      <path class="bot-helmet" d="M6 34 Q6 16 14 11 L22 6 L32 14 L42 6 L50 11 Q58 16 58 34 L58 44 Q58 60 32 60 Q6 60 6 44 Z" />
      <path class="bot-highlight" d="M12 16 L22 9 L32 17 L42 9 L52 16" fill="none" />
      <rect class="bot-panel" x="10" y="22" width="44" height="32" rx="13" />
      <rect class="bot-visor" x="13" y="25" width="38" height="26" rx="11" />
      <Eyes kind={parts.eyes} />
      <FacialDetail kind={c.detail} />
      <Mouth kind={parts.mouth} shape={shape} />
    </g>
  );
}

function Emblem({ kind }) {
  switch (kind) {
    case "dual-leds": return <g class="bot-chest-light"><circle cx="54" cy="94" r="3" /><circle cx="66" cy="94" r="3" /></g>;
    case "heart": return <path class="bot-chest-light" d="M60 100 l-6 -6 a3.4 3.4 0 0 1 6 -4 a3.4 3.4 0 0 1 6 4 z" />;
    case "eq-bars": return <g class="bot-chest-light"><rect x="52" y="92" width="3" height="8" /><rect x="57" y="88" width="3" height="12" /><rect x="62" y="90" width="3" height="10" /><rect x="67" y="94" width="3" height="6" /></g>;
    case "star": return <path class="bot-chest-light" d="M60 86 l2.4 5 5.4 .8 -3.9 3.8 .9 5.4 -4.8 -2.6 -4.8 2.6 .9 -5.4 -3.9 -3.8 5.4 -.8z" />;
    case "diamond-collar": return <g class="bot-chest-light"><path d="M60 86 l6 7 -6 7 -6 -7z" /><path d="M46 80 q14 6 28 0" class="bot-stroke" fill="none" /></g>;
    default: return null;
  }
}

function Arms({ kind }) {
  switch (kind) {
    case "cup":
      return <g class="bot-arms"><path class="bot-limb bot-arm-left" d="M38 84 q-10 8 -8 22" /><path class="bot-limb bot-arm-cup" d="M82 84 q12 -6 8 -30" /></g>;
    case "chin":
      return <g class="bot-arms"><path class="bot-limb bot-arm-left" d="M38 84 q-10 8 -8 22" /><path class="bot-limb bot-arm-chin" d="M82 86 q8 -4 -6 -16" /></g>;
    case "keys":
      return <g class="bot-arms bot-arms-type"><path class="bot-limb" d="M40 92 q4 14 12 20" /><path class="bot-limb" d="M80 92 q-4 14 -12 20" /></g>;
    case "talk":
      return <g class="bot-arms"><path class="bot-limb bot-arm-left bot-gesture-a" d="M38 84 q-14 0 -18 -10" /><path class="bot-limb bot-arm-right bot-gesture-b" d="M82 84 q14 0 18 -10" /></g>;
    default:
      return <g class="bot-arms"><path class="bot-limb bot-arm-left" d="M38 84 q-8 10 -8 22" /><path class="bot-limb bot-arm-right bot-wave" d="M82 84 q8 10 8 22" /></g>;
  }
}

function Overlay({ kind }) {
  switch (kind) {
    case "arcs":
      return (
        <g class="bot-arcs" fill="none">
          <path d="M100 40 q6 8 0 16" class="bot-arc bot-arc-1" />
          <path d="M105 36 q9 12 0 24" class="bot-arc bot-arc-2" />
          <path d="M110 32 q12 16 0 32" class="bot-arc bot-arc-3" />
        </g>
      );
    case "dots":
      return <g class="bot-dots"><circle cx="96" cy="16" r="2.6" /><circle cx="104" cy="10" r="3.2" /><circle cx="113" cy="4" r="3.8" /></g>;
    case "keyboard":
      return (
        <g class="bot-keyboard">
          <rect x="40" y="108" width="40" height="12" rx="3" class="bot-panel" />
          {[44, 51, 58, 65, 72].map((x, i) => <rect key={x} x={x} y="111" width="5" height="3" rx="1" class={`bot-key bot-key-${i % 2}`} />)}
        </g>
      );
    case "indicator":
      return <g class="bot-indicator"><rect x="98" y="8" width="4" height="12" rx="1.5" /><rect x="105" y="8" width="4" height="12" rx="1.5" /></g>;
    default:
      return null;
  }
}

function FullBody({ character, parts, shape }) {
  const c = CHARACTERS[character];
  const arms = <Arms kind={parts.arms} />;
  return (
    <g class="bot-body">
      <ellipse class="bot-ground" cx="60" cy="143" rx="30" ry="4" />
      <g class="bot-legs">
        <path class="bot-limb bot-leg-left" d="M50 116 v20" />
        <path class="bot-limb bot-leg-right" d="M70 116 v20" />
        <ellipse class="bot-helmet" cx="48" cy="138" rx="7" ry="3.6" />
        <ellipse class="bot-helmet" cx="72" cy="138" rx="7" ry="3.6" />
      </g>
      {parts.armsInFront ? null : arms}
      <rect class="bot-helmet" x="54" y="70" width="12" height="8" rx="3" />
      <rect class="bot-helmet" x="36" y="76" width="48" height="42" rx="16" />
      <path class="bot-highlight" d="M44 82 q16 -5 32 0" fill="none" />
      <rect class="bot-panel" x="46" y="84" width="28" height="22" rx="8" />
      <Emblem kind={c.emblem} />
      <g transform="translate(28 13)"><Head character={character} parts={parts} shape={shape} /></g>
      {parts.armsInFront ? arms : null}
      <Overlay kind={parts.overlay} />
    </g>
  );
}

// The robot, a photo or a dot. Decorative unless it carries a label.
export function Character({
  character = "pip", styleMode = "full", pose = "idle", size = 88, amplitude, viseme, customPhotoUrl, displayName: name,
  class: extra = "", testId = "tolvar-bot", decorative = false, facing = "right",
}) {
  const choice = normalizeChoice(character);
  const style = normalizeStyle(styleMode);
  const p = normalizePose(pose);
  const drawn = drawnCharacter(choice);
  const shown = name || displayName(choice, null);
  const px = Math.max(24, Number(size) || 88);
  const shape = mouthShape(p, amplitude, viseme);
  const label = decorative ? undefined : fill(t.label, { name: shown, pose: t.poses[p] ?? p });
  const common = {
    class: `tolvar-bot bot-char-${drawn} bot-style-${style} bot-pose-${p} ${facing === "left" ? "bot-facing-left" : ""} ${extra}`.trim(),
    "data-testid": testId, "data-character": choice, "data-bot-style": style, "data-pose": p, "data-viseme": String(shape),
    role: label ? "img" : undefined, "aria-label": label, "aria-hidden": label ? undefined : "true",
  };
  if (style === "off") return <span {...common} class={`${common.class} bot-dot`} />;
  if (choice === "custom") {
    return (
      <span {...common} style={{ width: `${px}px`, height: `${px}px` }}>
        <span class="bot-photo-ring">
          {customPhotoUrl ? <img class="bot-photo" src={customPhotoUrl} alt="" /> : <span class="bot-photo bot-initial">{initialOf(shown)}</span>}
        </span>
        {px >= 48 ? <span class="bot-badge" aria-hidden="true">{poseBadge(p)}</span> : null}
      </span>
    );
  }
  const parts = poseParts(drawn, p);
  const head = style === "head";
  return (
    <span {...common} style={{ width: `${px}px`, height: `${head ? px : Math.round((px * 148) / 120)}px` }}>
      <svg viewBox={head ? "0 0 64 64" : "0 0 120 148"} width="100%" height="100%" aria-hidden="true" focusable="false">
        {head ? <Head character={drawn} parts={parts} shape={shape} /> : <FullBody character={drawn} parts={parts} shape={shape} />}
      </svg>
    </span>
  );
}

// The app's mark: two peaks outlined, two eyes. The cut follows the size.
function markCut(width) {
  if (width <= 16) return { stroke: 6, eye: 3.5 };
  if (width <= 32) return { stroke: 5, eye: 3.3 };
  return { stroke: 4, eye: 2.9 };
}

function MarkDrawing({ cut, sleeping = false }) {
  return (
    <svg viewBox="0 0 64 64" width="100%" height="100%" aria-hidden="true" focusable="false">
      <path class="mark-outline" stroke-width={cut.stroke} fill="none" stroke-linejoin="round"
        d="M10 52 V24 L22 10 L32 22 L42 10 L54 24 V52 Q54 56 50 56 H14 Q10 56 10 52 Z" />
      {sleeping ? (
        <g class="mark-lids"><path d="M19 38 q5 4 10 0" /><path d="M35 38 q5 4 10 0" /></g>
      ) : (
        <g class="mark-eyes"><circle cx="24" cy="37" r={cut.eye} /><circle cx="40" cy="37" r={cut.eye} /></g>
      )}
    </svg>
  );
}

export function Mark({ width = 64, label }) {
  const w = Number(width) || 64;
  return (
    <span class="tolvar-mark" style={{ width: `${w}px`, height: `${w}px` }} role={label ? "img" : undefined}
      aria-label={label || undefined} aria-hidden={label ? undefined : "true"}>
      <MarkDrawing cut={markCut(w)} />
    </span>
  );
}

// The assistant's eyes: the mark's large cut, animated by state.
export function AssistantEyes({ state = "idle", width = 20, testId = "assistant-eyes" }) {
  const s = ["idle", "look", "think", "listen", "sleep"].includes(state) ? state : "idle";
  const w = Number(width) || 20;
  return (
    <span class={`tolvar-eyes tolvar-${s}`} data-testid={testId} data-state={s} aria-hidden="true" style={{ width: `${w}px`, height: `${w}px` }}>
      <MarkDrawing cut={markCut(64)} sleeping={s === "sleep"} />
    </span>
  );
}
