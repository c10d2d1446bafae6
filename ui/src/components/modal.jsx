// The modal pattern every dialog, gate and sheet follows: a scrim over the
// window, a named dialog, Escape to close, Tab kept inside, and for gates
// that hold the whole window an inert background. The element that should
// take focus on opening carries `autofocus`; the page's autofocus observer
// focuses it when it is added. A dialog with a look of its own passes its
// classes for the card and the scrim.
import { useEffect, useRef } from "preact/hooks";
import { inertBackground, trapTab } from "./focus.js";
import "./modal.css";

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
        aria-labelledby={labelledBy} aria-label={labelledBy ? undefined : label} data-testid={testId} onKeyDown={keys} {...rest}>
        {children}
      </div>
    </div>
  );
}
