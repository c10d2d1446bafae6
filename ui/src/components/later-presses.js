// A double (or triple) click's later presses belong to what its first press
// landed on. A press can draw another control in the place of the one
// pressed (Stop for Send, a removal's own Remove for the Remove that asked
// it, a menu's first entry), and the later presses, made before a person
// could see it, must never act on that one: neither its click nor its
// press down (which would move the focus there, where a key then presses
// it). So a press counting 2 or more that lands on another control than the
// first press did is not handed on; one on the same control goes on as
// ever (a switch pressed twice turns twice), and so does a press by key (it
// counts none).
const CONTROL = [
  "button", "a[href]", "input", "select", "textarea", "summary", "label", "[tabindex]",
  "[role=button]", "[role=link]", "[role=menuitem]", "[role=menuitemradio]", "[role=menuitemcheckbox]",
  "[role=option]", "[role=tab]", "[role=switch]", "[role=checkbox]", "[role=radio]",
].join(", ");

function controlOf(node) {
  const element = node?.nodeType === 1 ? node : node?.parentElement;
  return element?.closest(CONTROL) ?? element ?? null;
}

// A key held down repeats its press. Enter and Space make a control act (a
// button, a form's field, a row that takes them), so a held one acts once,
// however long it is held; its repeats go on only where its first press
// typed (a new line in a text area, a space in a field) and nothing took it.
const ACTING_KEYS = new Set(["Enter", " "]);
const TEXT_AREA = "textarea, [contenteditable]:not([contenteditable=false])";
const NOT_TEXT = new Set(["checkbox", "radio", "button", "submit", "reset", "image", "file", "color", "range"]);

function types(e) {
  if (e.ctrlKey || e.metaKey || e.altKey) return false;
  const element = e.target?.nodeType === 1 ? e.target : e.target?.parentElement;
  if (!element) return false;
  if (element.closest(TEXT_AREA)) return true;
  return e.key === " " && element.tagName === "INPUT" && !NOT_TEXT.has(element.type);
}

const hold = (e) => {
  e.preventDefault();
  e.stopImmediatePropagation();
};

// Once for the page: on its window, ahead of every other handler.
export function keepLaterPressesInPlace(target = window) {
  // The control the first press of the presses now counted landed on.
  let first = null;
  const press = (e) => {
    if (e.type === "click" && e.detail === 1) first = controlOf(e.target);
    if (!(e.detail > 1)) return;
    if (first && first.isConnected && first === controlOf(e.target)) return;
    hold(e);
  };
  // Whether the held key's first press typed; a handler that stops it on
  // its way took it.
  let typed = false;
  const keyDown = (e) => {
    if (!ACTING_KEYS.has(e.key) || e.isComposing) return;
    if (!e.repeat) {
      typed = false;
      return;
    }
    if (!(typed && types(e))) hold(e);
  };
  const keyDownSeen = (e) => {
    if (ACTING_KEYS.has(e.key) && !e.repeat) typed = !e.defaultPrevented && types(e);
  };
  target.addEventListener("mousedown", press, true);
  target.addEventListener("click", press, true);
  target.addEventListener("keydown", keyDown, true);
  target.addEventListener("keydown", keyDownSeen);
  return () => {
    target.removeEventListener("mousedown", press, true);
    target.removeEventListener("click", press, true);
    target.removeEventListener("keydown", keyDown, true);
    target.removeEventListener("keydown", keyDownSeen);
  };
}
