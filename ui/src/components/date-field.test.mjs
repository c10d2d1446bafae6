// node --test: a date field's parts in the page's language: their order,
// the month names and numbers, and the date the three choices make.
import test from "node:test";
import assert from "node:assert/strict";
import { partOrder, monthNames, partText, pickedDate, readIso, yearsFor } from "./date-field.js";

test("the parts are written in the order and the words of the page's language", () => {
  for (const [lang, order, december, day] of [
    ["de", ["day", "month", "year"], "Dezember", "29"],
    ["ja", ["year", "month", "day"], "12月", "29日"],
    ["ar", ["day", "month", "year"], "ديسمبر", null],
    ["zh-Hans", ["year", "month", "day"], "十二月", "29日"],
  ]) {
    assert.deepEqual(partOrder(lang), order, lang);
    assert.equal(monthNames(lang)[11], december, lang);
    // The digits are those of the reminder dates in the same language.
    const shown = new Date(2026, 11, 29).toLocaleDateString(lang, { day: "numeric", month: "long", year: "numeric" });
    if (day) assert.equal(partText("day", 29, lang), day, lang);
    assert.ok(shown.includes(partText("day", 29, lang).replace(/日$/, "")), `${lang}: ${shown}`);
    assert.ok(shown.includes(partText("year", 2026, lang).replace(/年$/, "")), `${lang}: ${shown}`);
  }
  // English writes the month first, as its reminder dates do.
  assert.deepEqual(partOrder("en"), ["month", "day", "year"]);
});

test("the choices make a stored date: today's parts until chosen, the month's last day at most", () => {
  const now = new Date(2026, 11, 29);
  for (const [parts, want] of [
    [{ year: "2027", month: "2", day: "31" }, "2027-02-28"],
    [{ year: "2028", month: "2", day: "31" }, "2028-02-29"],
    [{ year: "", month: "3", day: "" }, "2026-03-29"],
    [{ year: "", month: "", day: "5" }, "2026-12-05"],
  ]) assert.equal(pickedDate(parts, now), want, JSON.stringify(parts));
  assert.deepEqual(readIso("2027-01-05"), { year: 2027, month: 1, day: 5 });
  for (const bad of ["", "2027-02-30", "05/01/2027", null]) assert.equal(readIso(bad), null, String(bad));
  assert.deepEqual(yearsFor(null, now), [2025, 2026, 2027, 2028, 2029, 2030, 2031], "last year too, for a date just past the new year");
  assert.deepEqual(yearsFor({ year: 2024 }, now)[0], 2024, "a stored year before this one stays choosable");
});
