// A double (or triple) click's later presses belong to what its first press
// landed on. A press can draw another control in the place of the one
// pressed (Stop for Send, a removal's own Remove for the Remove that asked
// it, a menu's first entry), and the later presses, made before a person
// could see it, must never act on that one. So a click counting 2 or more
// presses that lands on another control than the first press did is not
// handed on; one on the same control goes on as ever (a switch pressed
// twice turns twice), and so does a press by key (it counts none).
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
  // The control the first press of the clicks now counted landed on.
  let first = null;
  const click = (e) => {
    if (e.detail === 1) first = controlOf(e.target);
    if (!(e.detail > 1)) return;
    if (first && first.isConnected && first === controlOf(e.target)) return;
    e.preventDefault();
    e.stopImmediatePropagation();
  };
  target.addEventListener("click", click, true);
  return () => target.removeEventListener("click", click, true);
}
