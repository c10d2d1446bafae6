// The modal pattern every dialog, gate and sheet follows: a scrim over the
// window, a named dialog, Escape to close, Tab kept inside, and for gates
// that hold the whole window an inert background. The element that should
// take focus on opening carries `autofocus`; the page's autofocus observer
// focuses it when it is added. A dialog with a look of its own passes its
// classes for the card and the scrim.
import { useEffect, useRef } from "preact/hooks";
import { focusWhenFree, inertBackground, trapTab } from "./focus.js";
import "./modal.css";

// The dialogs on screen, the newest last.
const open = [];

// Keys from these belong to them, not to the dialog around them.
export function fromMenuOrAlert(event, dialog) {
  const owner = event.target?.closest?.("[role=menu], [role=alertdialog]");
  return !!owner && owner !== dialog;
}

export function Modal({
  labelledBy, label, alert = false, onClose, closeOnScrim = true, holdWindow = false, ring,
  keepKey = () => false, class: extra, scrimClass, scrimTestId, testId, id, dialogRef, children, ...rest
}) {
  const own = useRef(null);
  const dialog = dialogRef ?? own;
  useEffect(() => (holdWindow ? inertBackground() : undefined), [holdWindow]);
  const latest = useRef(null);
  latest.current = { onClose, keepKey };
  // What had the focus, read as the dialog is first drawn: by the time its
  // effects run, the menu item that opened it may have left the page.
  const before = useRef(null);
  if (!before.current) {
    const opener = document.activeElement;
    before.current = {
      opener, id: opener?.id, testId: opener?.dataset?.testid,
      // An item of a menu leaves with its menu: the menu's button stands in for it.
      menuButton: opener?.closest?.("[role=menu]")?.parentElement?.querySelector("[aria-haspopup]") ?? null,
    };
  }
  useEffect(() => {
    const me = {};
    const { opener, id: openerId, testId: openerTestId, menuButton } = before.current;
    open.push(me);
    // Keys reach a dialog only from inside it: one that nothing in it took
    // the focus of on opening takes the focus itself.
    const frame = requestAnimationFrame(() => {
      const el = dialog.current;
      if (el && !el.contains(document.activeElement)) el.focus({ preventScroll: true });
    });
    // An Escape from outside every dialog (the focus left on the page
    // behind, or on nothing) closes the newest one, not the page behind.
    const escape = (event) => {
      if (event.key !== "Escape" || open[open.length - 1] !== me || event.defaultPrevented) return;
      const target = event.target;
      if (dialog.current?.contains(target) || target?.closest?.("[role=dialog], [role=alertdialog], [role=menu], [role=listbox]")) return;
      event.preventDefault();
      event.stopImmediatePropagation();
      if (!latest.current.keepKey(event)) latest.current.onClose?.(event);
    };
    window.addEventListener("keydown", escape, true);
    return () => {
      open.splice(open.indexOf(me), 1);
      cancelAnimationFrame(frame);
      window.removeEventListener("keydown", escape, true);
      // A dialog whose closing put the focus nowhere gives it back to what had it.
      focusWhenFree(() => {
        // The same control drawn again since counts as the one that had it.
        const back = opener?.isConnected ? opener
          : (openerId && document.getElementById(openerId)) || (openerTestId && document.querySelector(`[data-testid="${openerTestId}"]`))
            || (menuButton?.isConnected ? menuButton : null);
        return back && back !== document.body ? back : null;
      }, { preventScroll: true });
    };
  }, []);

  const keys = (event) => {
    if (fromMenuOrAlert(event, dialog.current) || keepKey(event)) return;
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      onClose?.(event);
    } else trapTab(event, dialog.current, ring);
  };
  // Only a press on the scrim itself: presses inside the dialog stay there.
  const scrimPress = (event) => {
    if (event.target === event.currentTarget && closeOnScrim) onClose?.(event);
  };

  return (
    <div class={scrimClass ?? "modal-scrim"} data-testid={scrimTestId} onPointerDown={scrimPress}>
      <div ref={dialog} id={id} class={`modal ${extra ?? "modal-card"}`} role={alert ? "alertdialog" : "dialog"} aria-modal="true"
        aria-labelledby={labelledBy} aria-label={labelledBy ? undefined : label} data-testid={testId} onKeyDown={keys} tabIndex={-1} {...rest}>
        {children}
      </div>
    </div>
  );
}
