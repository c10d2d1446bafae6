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

// Once for the page: on its window, ahead of every other handler.
export function keepLaterPressesInPlace(target = window) {
  // The control the first press of the presses now counted landed on.
  let first = null;
  const press = (e) => {
    if (e.type === "click" && e.detail === 1) first = controlOf(e.target);
    if (!(e.detail > 1)) return;
    if (first && first.isConnected && first === controlOf(e.target)) return;
    e.preventDefault();
    e.stopImmediatePropagation();
  };
  target.addEventListener("mousedown", press, true);
  target.addEventListener("click", press, true);
  return () => {
    target.removeEventListener("mousedown", press, true);
    target.removeEventListener("click", press, true);
  };
}
