// The shared controls every screen is built from.
import { Component } from "preact";
import { useEffect, useLayoutEffect, useRef, useState, useId } from "preact/hooks";
import { navText } from "../strings/tables/nav.js";
import { settingsText } from "../strings/tables/settings.js";
import { placePopover } from "./popover.js";
import { dimmedProps } from "./dimmed.js";
import { selectKey, chooseOption, segmentStep, toastRoom } from "./select-keys.js";
import "./controls.css";

const KIND_CLASS = { primary: "btn-primary", secondary: "btn-secondary", quiet: "btn-quiet", danger: "btn-danger", dangerFilled: "btn-danger-filled" };

// dimmed: drawn unavailable while a field's text will not do, yet taking
// the press (its handler judges the text once the keys are in).
export function Button({ kind = "secondary", small, type = "button", class: extra, dimmed, children, ...rest }) {
  const cls = ["btn", KIND_CLASS[kind] || KIND_CLASS.secondary, small ? "btn-small" : "", extra || ""].join(" ").trim();
  return <button type={type} class={cls} {...dimmedProps(dimmed)} {...rest}>{children}</button>;
}

export function LinkButton({ href, id, kind = "secondary", children, ...rest }) {
  return <a href={href} id={id} class={`btn ${KIND_CLASS[kind] || KIND_CLASS.secondary}`} {...rest}>{children}</a>;
}

// An icon's shapes are made once and copied after: a list of rows can show
// dozens of icons, and a copy costs one call where making them costs many.
const SVG = "http://www.w3.org/2000/svg";
const NO_SHAPES = [];
const shapes = new WeakMap();

function shapesOf(node) {
  let made = shapes.get(node);
  if (!made) {
    made = document.createDocumentFragment();
    for (const [tag, attrs] of node) {
      const el = document.createElementNS(SVG, tag);
      for (const [name, value] of Object.entries(attrs)) el.setAttribute(name, String(value));
      made.append(el);
    }
    shapes.set(node, made);
  }
  return made.cloneNode(true);
}

export function Icon({ node, size = 18 }) {
  const svg = useRef(null);
  const drawn = node || NO_SHAPES;
  useLayoutEffect(() => {
    svg.current.replaceChildren(shapesOf(drawn));
  }, [drawn]);
  return (
    <svg ref={svg} width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.6"
      stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false" />
  );
}

export function Switch({ id, checked, disabled, label, showState = false, onChange, describedBy, testId }) {
  return (
    <button type="button" id={id} role="switch" class="switch" aria-checked={checked ? "true" : "false"}
      aria-label={label} aria-describedby={describedBy} disabled={disabled} data-testid={testId}
      onClick={() => onChange && onChange(!checked)}>
      <span class="switch-thumb" aria-hidden="true" />
      {showState ? <span class="switch-state">{checked ? settingsText.on : settingsText.off}</span> : null}
    </button>
  );
}

// What a person types keeps its own direction: an English prompt on a
// right-to-left page runs left to right with its full stop at its end. An
// empty field keeps the page's, so its placeholder reads as the page does.
const typedDir = (value) => (/\p{L}/u.test(String(value ?? "")) ? "auto" : undefined);

export function TextField({ class: extra, ...rest }) {
  return <input class={`control ${extra || ""}`.trim()} dir={typedDir(rest.value ?? rest.defaultValue)} {...rest} />;
}

export function TextArea({ class: extra, ...rest }) {
  return <textarea class={`control ${extra || ""}`.trim()} dir={typedDir(rest.value ?? rest.defaultValue)} {...rest} />;
}

export function Select({ id, label, value, options, onChange, disabled, compact, placement = "below", describedBy, display, testId }) {
  const generated = useId();
  const listId = `${id || generated}-list`;
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(0);
  const button = useRef(null);
  const list = useRef(null);
  const chosen = options.find((o) => o.value === value);

  useEffect(() => {
    if (!open || !list.current) return undefined;
    const stop = placePopover(list.current, () => button.current, { prefer: placement, matchWidth: true });
    const outside = (event) => {
      if (!button.current?.contains(event.target) && !list.current?.contains(event.target)) setOpen(false);
    };
    const escape = (event) => {
      if (event.key === "Escape") {
        event.preventDefault();
        event.stopPropagation();
        setOpen(false);
      }
    };
    document.addEventListener("pointerdown", outside, true);
    document.addEventListener("keydown", escape, true);
    return () => {
      stop();
      document.removeEventListener("pointerdown", outside, true);
      document.removeEventListener("keydown", escape, true);
    };
  }, [open]);

  const choose = (index) => {
    const { close, change } = chooseOption(options, index, value);
    if (!close) return;
    setOpen(false);
    if (change && onChange) onChange(options[index].value);
  };

  const onKeyDown = (event) => {
    const next = selectKey({ open, active, options, value }, event.key);
    if (next.open === open && next.active === active && next.choose === null && event.key !== "Enter" && event.key !== " ") return;
    if (event.key !== "Tab") event.preventDefault();
    if (event.key === "Escape") event.stopPropagation();
    setActive(next.active);
    setOpen(next.open);
    if (next.choose !== null) choose(next.choose);
  };

  let lastGroup;
  return (
    <span class={`select ${compact ? "select-compact" : ""}`}>
      <button type="button" id={id} ref={button} class="control select-button" role="combobox" aria-haspopup="listbox"
        aria-expanded={open ? "true" : "false"} aria-controls={listId} aria-label={label} aria-describedby={describedBy}
        aria-activedescendant={open ? `${listId}-${active}` : undefined} disabled={disabled} data-testid={testId}
        onClick={() => {
          const i = options.findIndex((o) => o.value === value);
          setActive(i >= 0 ? i : 0);
          setOpen(!open);
        }}
        onKeyDown={onKeyDown}>
        {display ?? chosen?.label ?? ""}
      </button>
      {open ? (
        <ul id={listId} ref={list} role="listbox" class="select-list" popover="manual" aria-label={label}>
          {options.map((o, i) => {
            const head = o.group && o.group !== lastGroup ? <li role="presentation" class="select-group" data-testid="select-group">{o.group}</li> : null;
            lastGroup = o.group;
            return [
              head,
              <li key={o.value} id={`${listId}-${i}`} role="option" class={`select-option ${i === active ? "is-active" : ""}`}
                aria-selected={o.value === value ? "true" : "false"} aria-disabled={o.disabled ? "true" : undefined}
                onPointerDown={(e) => { e.preventDefault(); choose(i); }}
                onPointerEnter={() => { if (!o.disabled) setActive(i); }}>
                {o.label}{o.meta ? <span class="select-meta">{o.meta}</span> : null}
              </li>,
            ];
          })}
        </ul>
      ) : null}
    </span>
  );
}

// A focus moved a frame after a key press goes nowhere once the person has
// moved on: a busy page runs the frame after the next Tab, and the focus
// jumped back. Still in the group, or dropped to the body by its redraw: move.
export function focusStillIn(group) {
  const active = document.activeElement;
  return !!group && (!active || active === document.body || group.contains(active));
}

export function SegmentedControl({ id, label, value, options, disabled, testidPrefix = "", onChange }) {
  const group = useRef(null);
  const current = Math.max(0, options.findIndex((o) => o.value === value));
  const onKeyDown = (event) => {
    const next = segmentStep(options, value, event.key);
    if (next === null) return;
    event.preventDefault();
    onChange && onChange(options[next].value);
    requestAnimationFrame(() => {
      if (!focusStillIn(group.current)) return;
      group.current.querySelectorAll("[role=radio]")[next]?.focus();
    });
  };
  return (
    <div id={id} ref={group} role="radiogroup" aria-label={label} class="segmented" onKeyDown={onKeyDown}>
      {options.map((o, i) => (
        <button type="button" role="radio" data-value={o.value} aria-checked={o.value === value ? "true" : "false"}
          tabIndex={i === current ? 0 : -1} disabled={disabled || o.disabled} data-testid={`${testidPrefix}${o.value}`}
          class="segment" onClick={() => o.value !== value && onChange && onChange(o.value)}>
          {o.label}
        </button>
      ))}
    </div>
  );
}

// Visible toasts report their heights; the tallest sets the room.
const toastHeights = new Map();
function updateToastRoom() {
  const rootPx = parseFloat(getComputedStyle(document.documentElement).fontSize) || 16;
  document.documentElement.style.setProperty("--toast-height", toastRoom([...toastHeights.values()], rootPx));
}

export function Toast({ message, ms = 2500 }) {
  const [visible, setVisible] = useState(false);
  const el = useRef(null);
  const me = useRef({});
  useEffect(() => {
    if (!message) {
      setVisible(false);
      return undefined;
    }
    setVisible(true);
    const timer = setTimeout(() => setVisible(false), ms);
    return () => clearTimeout(timer);
  }, [message, ms]);
  useEffect(() => {
    if (visible && el.current) toastHeights.set(me.current, el.current.getBoundingClientRect().height);
    else toastHeights.delete(me.current);
    updateToastRoom();
    return () => {
      toastHeights.delete(me.current);
      updateToastRoom();
    };
  }, [visible]);
  return (
    <div ref={el} class={`toast ${visible ? "is-visible" : ""}`} role="status" aria-live="polite" data-testid="toast" hidden={!visible}>
      <span class="toast-check" aria-hidden="true">✓</span>
      {message}
    </div>
  );
}

export function EmptyState({ title, body, primary, secondary, testid, bodyTestid, heading = "h3" }) {
  const H = heading;
  return (
    <div class="empty-state" data-testid={testid}>
      <H>{title}</H>
      {body ? <p data-testid={bodyTestid}>{body}</p> : null}
      <div class="empty-actions">
        {primary ? <Button kind="primary" onClick={primary.onClick} disabled={primary.disabled} data-testid={primary.testid}>{primary.label}</Button> : null}
        {secondary ? <Button onClick={secondary.onClick} disabled={secondary.disabled} data-testid={secondary.testid}>{secondary.label}</Button> : null}
      </div>
    </div>
  );
}

export function PopoverMenu({ anchor, class: extra, label, testId, children }) {
  const el = useRef(null);
  useEffect(() => (el.current ? placePopover(el.current, anchor, {}) : undefined), []);
  return <div ref={el} role="menu" popover="manual" aria-label={label} data-testid={testId} class={`popover-menu ${extra || ""}`}>{children}</div>;
}

// A screen that fails while drawing shows the error card instead; the rest
// of the page keeps working.
export class ErrorBoundary extends Component {
  constructor(props) {
    super(props);
    this.state = { failed: false, key: props.resetKey, attempt: 0 };
  }

  static getDerivedStateFromProps(props, state) {
    return props.resetKey !== state.key ? { failed: false, key: props.resetKey } : null;
  }

  componentDidCatch() {
    this.setState({ failed: true });
  }

  render({ children, onHome }, { failed, attempt }) {
    if (!failed) return <div class="screen-boundary" key={attempt}>{children}</div>;
    return (
      <div class="error-card" role="alert" data-testid="view-error-boundary">
        <h2>{navText.errorTitle}</h2>
        <p>{navText.errorBody}</p>
        <div class="empty-actions">
          <Button kind="primary" data-testid="error-boundary-reload"
            onClick={() => this.setState({ failed: false, attempt: attempt + 1 })}>{navText.errorReload}</Button>
          <Button data-testid="error-boundary-home"
            onClick={() => { this.setState({ failed: false }); onHome && onHome(); }}>{navText.errorHome}</Button>
        </div>
      </div>
    );
  }
}
