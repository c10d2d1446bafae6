// The keys of a closed or open select: what happens to the list and the
// active option. Options that are disabled are never made active.
function enabled(options) {
  return options.map((o, i) => (o.disabled ? -1 : i)).filter((i) => i >= 0);
}

// Answers { open, active, choose } where choose is the index to choose.
export function selectKey({ open, active, options, value }, key) {
  const live = enabled(options);
  if (!open) {
    if (["ArrowDown", "ArrowUp", "Enter", " "].includes(key)) {
      const chosen = options.findIndex((o) => o.value === value);
      return { open: true, active: chosen >= 0 ? chosen : 0, choose: null };
    }
    return { open, active, choose: null };
  }
  switch (key) {
    case "ArrowDown": {
      const next = live.find((i) => i > active);
      return { open, active: next ?? active, choose: null };
    }
    case "ArrowUp": {
      const prev = [...live].reverse().find((i) => i < active);
      return { open, active: prev ?? active, choose: null };
    }
    case "Home":
      return { open, active: live.length ? live[0] : active, choose: null };
    case "End":
      return { open, active: live.length ? live[live.length - 1] : active, choose: null };
    case "Enter":
    case " ":
      return { open, active, choose: active };
    case "Escape":
    case "Tab":
      return { open: false, active, choose: null };
    default:
      return { open, active, choose: null };
  }
}

// Choosing: a disabled option does nothing; another closes the list and is
// a change only when its value differs.
export function chooseOption(options, index, value) {
  const option = options[index];
  if (!option || option.disabled) return { close: false, change: false };
  return { close: true, change: option.value !== value };
}

// Segmented control arrows: Right and Down forward, Left and Up back,
// wrapping round.
export function segmentStep(options, value, key) {
  const i = Math.max(0, options.findIndex((o) => o.value === value));
  if (key === "ArrowRight" || key === "ArrowDown") return (i + 1) % options.length;
  if (key === "ArrowLeft" || key === "ArrowUp") return (i - 1 + options.length) % options.length;
  return null;
}

// The toast room: the tallest visible toast, when above 3rem.
export function toastRoom(heights, rootFontPx) {
  const tallest = Math.max(0, ...heights);
  return tallest > 3 * rootFontPx ? `${tallest}px` : "3rem";
}
