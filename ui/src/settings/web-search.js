// Web search's service choice and the rule for a custom search address.
import { checkAddress } from "../servers/address-check.js";

export const SEARCH_PRESETS = { brave: "https://search.brave.com/search", mojeek: "https://www.mojeek.com/search" };

// A custom search address goes out only over https, or over http to this
// computer or the local network; the servers view applies the same rule.
export function searchAddressOk(typed) {
  return checkAddress(typed).ok;
}

export function serviceChoice(endpoint) {
  const e = String(endpoint ?? "").trim();
  if (e === "") return "";
  return Object.values(SEARCH_PRESETS).includes(e) ? e : "custom";
}
