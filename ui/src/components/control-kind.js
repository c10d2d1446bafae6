// What a setting row's control is, for the row's `data-control` mark:
// "value" for a plain value, "switch" for a switch, else nothing.
import { toChildArray } from "preact";

const VALUE_TAGS = ["span", "code", "output"];

function isText(child) {
  return typeof child === "string" || typeof child === "number";
}

export function controlKind(children, switchType) {
  const kids = toChildArray(children);
  if (kids.length !== 1) return undefined;
  const only = kids[0];
  if (isText(only)) return "value";
  if (switchType && only?.type === switchType) return "switch";
  if (VALUE_TAGS.includes(only?.type) && toChildArray(only.props?.children).every(isText)) return "value";
  return undefined;
}
