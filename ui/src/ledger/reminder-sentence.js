// What a typed reminder says of itself: "Send Priya the budget draft by
// Friday" is to Priya, due the coming Friday; "remind me next friday at 5pm
// to call mum" is "call mum", that Friday, at 17:00. The one reader of both
// reminder fields (Today's and Memory's). The day is read by chrono's English
// rules; the person is the capitalised name after a verb that takes one
// ("send Priya", "call Sam") or after "to", "for" or "with". Pure: the form
// starts from the answer and the person corrects it.
//
// Only the first WHAT_LIMIT characters are read: the store keeps no more of
// a reminder, and chrono's cost grows with the text (a pasted megabyte took
// seconds in the window's thread).
import { casual } from "chrono-node/en";

const TAKES_A_PERSON = new Set([
  "send", "give", "email", "mail", "call", "phone", "ring", "text", "message", "tell", "pay", "show", "bring", "ask",
  "remind", "lend", "return", "invite", "thank", "meet", "visit", "help", "book", "owe", "repay", "answer", "write",
]);
const BEFORE_PERSON = new Set(["to", "for", "with"]);
const DAY_LINK = /\s+(?:by|on|before|until|till|due)\s*$/i;
const NAME = /^\p{Lu}[\p{L}\p{M}'’-]*$/u;
// The request itself, not what is to be done: dropped from the text.
const ASKING = /^(?:please\s+)?remind me(?:\s+to\b|\s+that\b|(?=\s|$))\s*/i;
// Digits right after the day: a year chrono could not take ("December 31,
// 99999"), so the day it read would be the wrong one.
const UNREAD_YEAR = /^,?\s*\d/;
const LEAD = /^(?:remind me to|i need to|i have to|i must|i'll|i will|i promised to|i promise to)\s+/i;

export const WHAT_LIMIT = 10_000;

const pad = (n) => String(n).padStart(2, "0");
const dayOf = (date) => `${String(date.getFullYear()).padStart(4, "0")}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;

function noonOf(today) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(today ?? ""));
  return m ? new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), 12) : new Date();
}

function personIn(what) {
  const bare = what.replace(LEAD, "").split(/\s+/).map((w) => w.replace(/[.,;:!?]+$/, ""));
  if (TAKES_A_PERSON.has(bare[0]?.toLowerCase()) && NAME.test(bare[1] ?? "") && bare[1] !== "I") return bare[1].replace(/['’]s$/, "");
  for (let i = 1; i + 1 < bare.length; i += 1) {
    if (BEFORE_PERSON.has(bare[i].toLowerCase()) && NAME.test(bare[i + 1]) && bare[i + 1] !== "I") return bare[i + 1].replace(/['’]s$/, "");
  }
  return "";
}

function tidy(text) {
  return text.replace(/\s+/g, " ").replace(/\s+([.,;:!?])/g, "$1").trim().replace(/^[\s,;:]+|[\s,;:]+$/g, "");
}

// today: the local day, YYYY-MM-DD. Answers {what, toWhom, dueDate,
// dueTime}, each "" where the sentence does not say; dueTime is HH:MM.
export function readReminder(text, today) {
  let what = String(text ?? "").slice(0, WHAT_LIMIT).trim();
  let dueDate = "";
  let dueTime = "";
  const found = what ? casual.parse(what, noonOf(today), { forwardDate: true })[0] : null;
  if (found && (found.start.isCertain("day") || found.start.isCertain("weekday"))) {
    const after = what.slice(found.index + found.text.length);
    const year = found.start.date().getFullYear();
    if (!UNREAD_YEAR.test(after) && year >= 1 && year <= 9999) {
      dueDate = dayOf(found.start.date());
      if (found.start.isCertain("hour")) dueTime = `${pad(found.start.get("hour"))}:${pad(found.start.get("minute") ?? 0)}`;
      what = `${what.slice(0, found.index).replace(DAY_LINK, "")} ${after}`;
    }
  }
  // "Remind me" with nothing after it keeps its words: the text is never emptied.
  what = tidy(tidy(what).replace(ASKING, "")) || tidy(what);
  return { what, toWhom: personIn(what), dueDate, dueTime };
}

// The reminder as a form starts from it. A commitment keeps a day, not an
// hour, so a time that was said stays in the text rather than being lost.
export function reminderFormFields(text, today) {
  const read = readReminder(text, today);
  return { what: read.dueTime ? `${read.what} at ${read.dueTime}` : read.what, toWhom: read.toWhom, dueDate: read.dueDate };
}
