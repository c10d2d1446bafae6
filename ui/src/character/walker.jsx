// The character on the chat box's top edge: a slider that walks by itself
// while idle and left free, follows a drag, moves by arrow keys, and stays
// where the person puts it. Positions are percentages of the box's width,
// measured from its left edge.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { characterText as t } from "../strings/tables/character.js";
import { fill } from "../strings/language.js";
import { Character } from "./character.jsx";
import {
  WALK_MIN, WALK_MAX, WALK_START, WALK_DELAY_MS, REST_SETTLE_MS, WALK_SCRIPT,
  walks, isPinned, shownPose, walkerKey, dragFacing, clampWalkerX, statusOnLeft, normalizeStyle,
} from "./character-rules.js";

const REDUCE = "(prefers-reduced-motion: reduce)";

function useReducedMotion() {
  const query = typeof window !== "undefined" && window.matchMedia ? window.matchMedia(REDUCE) : null;
  const [reduced, setReduced] = useState(!!query?.matches);
  useEffect(() => {
    if (!query) return undefined;
    const changed = () => setReduced(query.matches);
    query.addEventListener?.("change", changed);
    return () => query.removeEventListener?.("change", changed);
  }, []);
  return reduced;
}

export function ComposerWalker({
  character, botStyle, pose = "idle", walkOnChatBox = true, pinnedX = null, onPinX, onUnpin, size = 38, amplitude, viseme,
  customPhotoUrl, displayName, statusLabel, testId = "composer-rim-bot",
}) {
  const style = normalizeStyle(botStyle);
  const rim = useRef(null);
  const [width, setWidth] = useState(0);
  const [x, setX] = useState(isPinned(pinnedX) ? pinnedX : WALK_START);
  const [facing, setFacing] = useState("right");
  const [dragging, setDragging] = useState(false);
  const [step, setStep] = useState(null); // the script's step while walking
  const reduced = useReducedMotion();
  const drag = useRef(null);
  const walking = walks({ style, walkOnChatBox, pinnedX, pose, dragging, reducedMotion: reduced });

  useLayoutEffect(() => {
    const el = rim.current;
    if (!el) return undefined;
    setWidth(el.offsetWidth);
    if (typeof ResizeObserver === "undefined") return undefined;
    const watch = new ResizeObserver(() => setWidth(el.offsetWidth));
    watch.observe(el);
    return () => watch.disconnect();
  }, [style === "off"]);

  // A pin set elsewhere (settings, another window's storage) moves it there.
  useEffect(() => {
    if (isPinned(pinnedX) && !drag.current) setX(pinnedX);
  }, [pinnedX]);

  // The walk restarts whenever walking becomes possible again.
  useEffect(() => {
    if (!walking) {
      setStep(null);
      return undefined;
    }
    let timer = 0;
    const run = (i) => {
      const s = WALK_SCRIPT[i % WALK_SCRIPT.length];
      setStep({ ...s, index: i % WALK_SCRIPT.length });
      setX(s.to);
      setFacing(s.facing);
      timer = setTimeout(() => run(i + 1), s.ms);
    };
    timer = setTimeout(() => run(0), WALK_DELAY_MS);
    return () => clearTimeout(timer);
  }, [walking]);

  if (style === "off") return null;

  const shown = clampWalkerX(x, width);
  const scriptPose = step?.kind === "walk" ? "walk" : "idle";
  const drawnPose = shownPose({ pose, dragging, walking: walking && !!step, scriptPose });
  const px = style === "head" ? Math.min(size, 32) : size;
  const moveMs = walking && step ? (step.kind === "walk" ? step.ms : REST_SETTLE_MS) : null;

  const positionAt = (clientX) => {
    const box = rim.current?.getBoundingClientRect();
    if (!box || box.width <= 0) return shown;
    return clampWalkerX(((clientX - box.left) / box.width) * 100, box.width);
  };
  const onPointerDown = (e) => {
    if (e.pointerType === "mouse" && e.button !== 0) return;
    e.currentTarget.setPointerCapture?.(e.pointerId);
    const at = positionAt(e.clientX);
    drag.current = { x: at };
    setDragging(true);
    setX(at);
  };
  const onPointerMove = (e) => {
    if (!drag.current) return;
    const at = positionAt(e.clientX);
    setFacing((f) => dragFacing(drag.current.x, at, f));
    drag.current.x = at;
    setX(at);
  };
  const onPointerUp = (e) => {
    if (!drag.current) return;
    const at = positionAt(e.clientX);
    drag.current = null;
    setDragging(false);
    setX(at);
    onPinX?.(at);
  };
  const onKeyDown = (e) => {
    const move = walkerKey(e.key, shown, width);
    if (!move) return;
    e.preventDefault();
    setX(move.x);
    setFacing(move.facing);
    onPinX?.(move.x);
  };

  const name = displayName || "";
  return (
    <div class="composer-rim" ref={rim}>
      <div class="rim-walker" role="slider" tabIndex={0} data-testid={testId} aria-label={fill(t.position, { name })}
        aria-valuemin={WALK_MIN} aria-valuemax={WALK_MAX} aria-valuenow={shown} aria-orientation="horizontal"
        data-x={shown} data-pose={drawnPose} data-walking={walking ? "true" : "false"} data-dragging={dragging ? "true" : "false"}
        data-pinned={isPinned(pinnedX) ? "true" : "false"} data-facing={facing} data-status-side={statusOnLeft(shown) ? "left" : "right"}
        style={{ left: `${shown}%`, ...(moveMs !== null ? { transitionDuration: `${moveMs}ms` } : {}) }}
        onPointerDown={onPointerDown} onPointerMove={onPointerMove} onPointerUp={onPointerUp} onPointerCancel={onPointerUp}
        onDblClick={() => onUnpin?.()} onKeyDown={onKeyDown}>
        <Character character={character} styleMode={style} pose={drawnPose} size={px} amplitude={amplitude} viseme={viseme}
          customPhotoUrl={customPhotoUrl} displayName={name} facing={facing} decorative testId="composer-rim-figure" />
        {statusLabel ? <span class="rim-status" data-testid="composer-rim-status">{statusLabel}</span> : null}
      </div>
    </div>
  );
}
