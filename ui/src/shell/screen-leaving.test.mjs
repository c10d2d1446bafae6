// node --test: the animations of a screen being left, held until the next
// screen has drawn.
import test from "node:test";
import assert from "node:assert/strict";
import { holdAnimations } from "./screen-leaving.js";

function animation(target, playState, currentTime) {
  const log = [];
  return {
    log, playState, currentTime, effect: { target },
    cancel() { log.push("cancel"); this.currentTime = null; },
    play() { log.push("play"); this.currentTime = 0; },
  };
}

test("running animations under the screen stop at once; those still shown go on from where they stood", () => {
  const node = (connected) => ({ isConnected: connected });
  const inside = [node(false), node(true), node(true)];
  const outside = node(true);
  const anims = [
    animation(inside[0], "running", 400), // its screen is gone once the next has drawn
    animation(inside[1], "running", 900), // still on the page then
    animation(inside[2], "paused", 50),
    animation(outside, "running", 70),
    animation(null, "running", 10),
  ];
  const root = { ownerDocument: { getAnimations: () => anims }, contains: (el) => inside.includes(el) };
  const frames = [];
  holdAnimations(root, (fn) => frames.push(fn));
  assert.deepEqual(anims.map((a) => a.log.join()), ["cancel", "cancel", "", "", ""]);
  assert.equal(frames.length, 1);
  frames[0]();
  assert.deepEqual(anims.map((a) => a.log.join()), ["cancel", "cancel,play", "", "", ""]);
  assert.equal(anims[1].currentTime, 900);
  holdAnimations({ ownerDocument: { getAnimations: () => [] }, contains: () => true }, (fn) => frames.push(fn));
  holdAnimations(null, (fn) => frames.push(fn));
  assert.equal(frames.length, 1, "nothing to hold asks for no frame");
});
