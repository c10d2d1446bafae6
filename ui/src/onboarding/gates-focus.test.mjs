// node --test: the composer's focus once the terms gate and the first run
// have gone, drawn by Preact in a DOM (jsdom) over a fake app bridge whose
// settings answers the test lets through one at a time: the focus comes
// whichever of the two answers lands last, a field drawn a few frames late
// still gets it, and a place the person chose meanwhile keeps it.
import test from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import { importBundled, useWindowAsPage, settle, until } from "../test-support/bundle.mjs";

const here = new URL(".", import.meta.url).pathname;
const dom = new JSDOM("<!doctype html><html lang=\"en\"><body><main><div id=\"root\"></div></main><button id=\"elsewhere\">x</button></body></html>",
  { pretendToBeVisual: true, url: "https://tolvar.localhost/" });
const { window } = dom;

// Each settings_get waits until the test answers it.
const held = [];
window.webkit = {
  messageHandlers: {
    tolvar: {
      postMessage: ({ cmd }) => {
        if (cmd !== "settings_get") return Promise.resolve(JSON.stringify({ ok: null }));
        return new Promise((done) => held.push(done));
      },
    },
  },
};
useWindowAsPage(window);

const v = await importBundled(`
      export { render, h } from "preact";
      export { TermsGate } from "./terms-gate.jsx";
      export { termsStore, onboardingStore, focusComposerAfterGates } from "./stores.js";
      export { TERMS_VERSION } from "./terms.js";`, here);

const doc = window.document;
const answer = (settings) => held.shift()(JSON.stringify({ ok: settings }));
const field = () => {
  const f = doc.createElement("textarea");
  f.id = "composer-message";
  return f;
};

test("the composer takes the focus once both gates have answered, in either order", async () => {
  const settings = { termsAccepted: v.TERMS_VERSION, onboardingDone: true };
  for (const last of ["first run", "terms"]) {
    v.render(null, doc.getElementById("root"));
    const terms = v.termsStore();
    const onboarding = v.onboardingStore();
    terms.state.value = "unknown";
    onboarding.visibility.value = "unknown";
    doc.querySelector("main").append(field());
    doc.activeElement?.blur();
    v.render(v.h(v.TermsGate, null), doc.getElementById("root"));
    const reads = last === "terms" ? [onboarding.read(), terms.read()] : [terms.read(), onboarding.read()];
    await until(() => held.length === 2, "both reads");
    answer(settings);
    await settle();
    assert.notEqual(doc.activeElement?.id, "composer-message", `${last} last: not before both answered`);
    answer(settings);
    await Promise.all(reads);
    await until(() => doc.activeElement?.id === "composer-message", `the composer's focus with the ${last} answering last`);
    doc.getElementById("composer-message").remove();
  }
  v.render(null, doc.getElementById("root"));
});

test("a field drawn frames later still gets the focus; a place the person chose keeps it", async () => {
  doc.activeElement?.blur();
  v.focusComposerAfterGates();
  await settle(60);
  doc.querySelector("main").append(field());
  await until(() => doc.activeElement?.id === "composer-message", "the late field's focus");
  doc.getElementById("composer-message").remove();

  doc.activeElement?.blur();
  v.focusComposerAfterGates();
  doc.getElementById("elsewhere").focus();
  doc.querySelector("main").append(field());
  await settle(60);
  assert.equal(doc.activeElement?.id, "elsewhere");
  doc.getElementById("composer-message").remove();
});
