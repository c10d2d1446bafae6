// node --test: the About, reset, local API key and app lock sections drawn by Preact
// in a DOM (jsdom) over a bridge that answers at once, with the page's frames
// held back while its timers run, as on a loaded machine where the next
// frame comes late:
// Back from a legal text or the licences, Cancel of the erase sheet, the end
// of a key's question or of the app lock's password panel gives the focus to
// the control that opened it on that frame only when the person has gone
// nowhere since.
import test from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import { importBundled, useWindowAsPage, until, answerFromTable } from "../test-support/bundle.mjs";
import { holdFrames } from "../test-support/held-frames.mjs";

const here = new URL(".", import.meta.url).pathname;
const dom = new JSDOM('<!doctype html><html lang="en"><body><input id="elsewhere" aria-label="Search"><div id="root"></div></body></html>',
  { pretendToBeVisual: true, url: "https://tolvar.localhost/" });
const { window } = dom;
const ANSWERS = {
  feedback_device_label: "quiet-otter-12",
  local_api_keys_list: [{ id: "k1", name: "Notes app", scopes: ["chat"], createdMs: 1 }],
};
answerFromTable(window, ANSWERS);
useWindowAsPage(window);

const frames = holdFrames(window);
const runFrames = frames.run;

const v = await importBundled(`
  export { render, h } from "preact";
  export { AboutSection } from "./about-section.jsx";
  export { RecoverySection } from "./recovery-section.jsx";
  export { KeysBlock, developerKeysStore } from "./developer-keys.jsx";
  export { AppLockSection } from "./applock-section.jsx";
  export { appLock } from "../app/root.jsx";
`, here);

const root = window.document.getElementById("root");
const doc = window.document;
const q = (selector) => doc.querySelector(selector);
const focused = () => doc.activeElement;
const shown = (el) => el?.outerHTML.slice(0, 60) ?? "nothing";
const elsewhere = () => doc.getElementById("elsewhere");

test("Back from a legal text or the licences gives the focus back on the late frame only when the person went nowhere", async () => {
  for (const opener of ["about-legal-privacy", "about-legal-terms", "about-licences-open"]) {
    const back = () => q(`[data-testid=${opener}]`);
    for (const [goTo, want] of [[null, back], [elsewhere, elsewhere]]) {
      v.render(null, root);
      runFrames();
      doc.activeElement?.blur();
      v.render(v.h(v.AboutSection, {}), root);
      await until(back, "the about page drawn");
      back().focus();
      back().click();
      await until(() => q("[data-testid=about-back]"), `${opener}: opened`);
      q("[data-testid=about-back]").focus();
      q("[data-testid=about-back]").click();
      await until(back, `${opener}: the about page again`);
      goTo?.().focus();
      runFrames();
      assert.ok(focused() === want(), `${opener}, then ${goTo ? "the search field" : "nowhere"}: the focus is on ${shown(focused())}`);
    }
  }
  v.render(null, root);
});

test("Cancel of the erase sheet gives the focus back to Erase on the late frame only when the person went nowhere", async () => {
  const erase = () => doc.getElementById("erase");
  for (const [goTo, want] of [[null, erase], [elsewhere, elsewhere]]) {
    v.render(null, root);
    runFrames();
    doc.activeElement?.blur();
    v.render(v.h(v.RecoverySection, {}), root);
    await until(erase, "the reset section drawn");
    erase().focus();
    erase().click();
    await until(() => q("[data-testid=settings-wipe-sheet]"), "the erase sheet");
    const cancel = [...q("[data-testid=settings-wipe-sheet]").querySelectorAll("button")].find((b) => b.textContent === "Cancel");
    cancel.focus();
    cancel.click();
    await until(() => !q("[data-testid=settings-wipe-sheet]"), "the sheet closed");
    goTo?.().focus();
    runFrames();
    assert.ok(focused() === want(), `${goTo ? "the search field" : "nowhere"}: the focus is on ${shown(focused())}`);
  }
  v.render(null, root);
});

// The questions of the key section: how each opens and ends, and the control it gives the focus back to.
const KEY_QUESTIONS = [
  ["Keep in a key's revoke question", () => q("[data-testid=developer-key-revoke]").click(), "developer-key-revoke-keep", () => doc.getElementById("revoke-k1")],
  ...[["Cancel", "memory-confirm-cancel"], ["Allow", "memory-confirm-allow"]].map(([word, end]) => [`${word} in the memory question`,
    () => q("[data-testid=key-memory]").click(), end, () => doc.getElementById("key-memory")]),
];

test("the end of a key's question gives the focus back on the late frame only when the person went nowhere", async () => {
  for (const [how, ask, end, back] of KEY_QUESTIONS) {
    for (const [goTo, want] of [[null, back], [elsewhere, elsewhere]]) {
      v.render(null, root);
      runFrames();
      doc.activeElement?.blur();
      // The developer section reads the keys as it opens.
      await v.developerKeysStore().load();
      v.render(v.h(v.KeysBlock, { sharing: true, usable: true }), root);
      await until(() => q("[data-testid=developer-key-revoke]"), "the key listed");
      ask();
      await until(() => q(`[data-testid=${end}]`), `${how}: asked`);
      q(`[data-testid=${end}]`).focus();
      q(`[data-testid=${end}]`).click();
      await until(() => !q(`[data-testid=${end}]`), `${how}: over`);
      goTo?.().focus();
      runFrames();
      assert.ok(focused() === want(), `${how}, then ${goTo ? "the search field" : "nowhere"}: the focus is on ${shown(focused())}`);
    }
  }
  v.render(null, root);
});

test("Cancel or Escape in the app lock's password panel gives the focus back to its switch on the late frame only when the person went nowhere", async () => {
  const toggle = () => doc.getElementById("app-lock-switch");
  for (const how of ["Cancel", "Escape"]) {
    for (const [goTo, want] of [[null, toggle], [elsewhere, elsewhere]]) {
      v.render(null, root);
      runFrames();
      doc.activeElement?.blur();
      // The status as the window's lock client last read it: the lock off.
      v.appLock().status.value = { enabled: false, state: "off" };
      v.render(v.h(v.AppLockSection, {}), root);
      await until(() => toggle() && !toggle().disabled, "the switch ready");
      toggle().click();
      await until(() => q("[data-testid=al-choose]"), "the password panel");
      runFrames();
      const panel = q("[data-testid=al-choose]");
      if (how === "Cancel") [...panel.querySelectorAll("button")].find((b) => b.textContent === "Cancel").click();
      else doc.getElementById("al-pw-a").dispatchEvent(new window.KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
      await until(() => !q("[data-testid=al-choose]"), `${how}: closed`);
      goTo?.().focus();
      runFrames();
      assert.ok(focused() === want(), `${how}, then ${goTo ? "the search field" : "nowhere"}: the focus is on ${shown(focused())}`);
    }
  }
  v.render(null, root);
});
