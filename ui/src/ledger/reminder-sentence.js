// What a typed reminder says of itself: "Send Priya the budget draft by
// Friday" is to Priya, due the coming Friday. The day is read by chrono's
// English rules; the person is the capitalised name after a verb that takes
// one ("send Priya", "call Sam") or after "to", "for" or "with". Pure: the
// form starts from the answer and the person corrects it.
import { casual } from "chrono-node/en";

const TAKES_A_PERSON = new Set([
  "send", "give", "email", "mail", "call", "phone", "ring", "text", "message", "tell", "pay", "show", "bring", "ask",
  "remind", "lend", "return", "invite", "thank", "meet", "visit", "help", "book", "owe", "repay", "answer", "write",
]);
const BEFORE_PERSON = new Set(["to", "for", "with"]);
const DAY_LINK = /\s+(?:by|on|before|until|till|due)\s*$/i;
const NAME = /^\p{Lu}[\p{L}\p{M}'’-]*$/u;
const LEAD = /^(?:remind me to|i need to|i have to|i must|i'll|i will|i promised to|i promise to)\s+/i;

const pad = (n) => String(n).padStart(2, "0");
const dayOf = (date) => `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;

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

// today: the local day, YYYY-MM-DD. Answers {what, toWhom, dueDate}, each
// "" where the sentence does not say.
export function readReminder(text, today) {
  let what = String(text ?? "").trim();
  let dueDate = "";
  const found = what ? casual.parse(what, noonOf(today), { forwardDate: true })[0] : null;
  if (found && (found.start.isCertain("day") || found.start.isCertain("weekday"))) {
    dueDate = dayOf(found.start.date());
    const before = what.slice(0, found.index).replace(DAY_LINK, "");
    what = `${before} ${what.slice(found.index + found.text.length)}`.replace(/\s+/g, " ").replace(/\s+([.,;:!?])/g, "$1")
      .trim().replace(/[\s,;:]+$/, "");
  }
  return { what, toWhom: personIn(what), dueDate };
}
