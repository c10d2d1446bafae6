// The screen being left stops moving the moment its route is left. While an
// animation runs the page keeps making frames, and the app's replies to the
// next screen wait behind them (a paused animation still waits for a frame
// to pause in, so each is cancelled). Whatever is still on the page once the
// next screen has drawn moves on from where it stood.
export function holdAnimations(root, frame = (fn) => requestAnimationFrame(fn)) {
  const all = root?.ownerDocument?.getAnimations?.() ?? [];
  const held = all.filter((a) => a.playState === "running" && root.contains(a.effect?.target ?? null));
  if (held.length === 0) return;
  const at = held.map((a) => a.currentTime);
  for (const a of held) a.cancel();
  frame(() => {
    held.forEach((a, i) => {
      if (!a.effect?.target?.isConnected) return;
      a.play();
      a.currentTime = at[i];
    });
  });
}
