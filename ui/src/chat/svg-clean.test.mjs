// node --test (jsdom): the SVG cleaner against hostile drawings, what it
// keeps, its reasons and the size it reads.
import { test } from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import createDOMPurify from "dompurify";
import { cleanCss, cleanSvg, svgSanitizer } from "./svg-clean.js";

const { window } = new JSDOM("<!doctype html><body></body>");
const sanitize = svgSanitizer(createDOMPurify(window));
const clean = (text) => cleanSvg(text, sanitize);
const wrap = (inner, attrs = "") => `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"${attrs}>${inner}</svg>`;

// Each hostile drawing, and what must not survive in the cleaned markup.
const hostile = [
  ["script element", wrap('<script>alert(1)</script><circle r="2"/>'), /script|alert/i],
  ["script with CDATA", wrap("<script><![CDATA[alert(1)]]></script>"), /script|alert/i],
  ["unclosed script", wrap('<circle r="1"/><script>alert(1)'), /script|alert/i],
  ["onload on the root", '<svg xmlns="http://www.w3.org/2000/svg" onload="alert(1)"><rect/></svg>', /onload|alert/i],
  ["upper-case handler", wrap('<rect ONCLICK="alert(1)" width="2"/>'), /onclick|alert/i],
  ["handler without quotes", wrap("<rect onmouseover=alert(1) width=2 />"), /onmouseover|alert/i],
  ["external image", wrap('<image href="https://evil.example/x.png" width="5" height="5"/>'), /evil\.example/],
  ["external xlink image", wrap('<image xlink:href="http://evil.example/x.png"/>', ' xmlns:xlink="http://www.w3.org/1999/xlink"'), /evil\.example/],
  ["protocol-relative use", wrap('<use href="//evil.example/s.svg#a"/>'), /evil\.example/],
  ["javascript link", wrap('<a href="javascript:alert(1)"><text>x</text></a>'), /javascript|<a\b/i],
  ["entity-hidden javascript", wrap('<a xlink:href="jav&#x61;script:alert(1)"><text>x</text></a>'), /script:|alert/i],
  ["foreignObject with HTML", wrap('<foreignObject><iframe src="https://evil.example"></iframe><img src=x onerror=alert(1)></foreignObject>'), /foreignObject|iframe|onerror|evil/i],
  ["CSS import and remote url", wrap('<style>@import url(https://evil.example/a.css); rect{fill:url(https://evil.example/p.png)}</style><rect/>'), /evil\.example|@import/],
  ["CSS expression and binding", wrap('<rect style="width:expression(alert(1));-moz-binding:url(http://evil.example/x.xml#a)"/>'), /expression|binding|evil/i],
  ["filter to a remote address", wrap('<rect filter="url(https://evil.example/f.svg#f)"/>'), /evil\.example/],
  ["data address in a url", wrap('<rect fill="url(data:image/svg+xml;base64,PHN2Zz4=)"/>'), /data:image\/svg/],
  ["animate that writes href", wrap('<a><animate attributeName="href" to="javascript:alert(1)"/><text>x</text></a>'), /animate|javascript/i],
  ["set that writes a handler", wrap('<rect><set attributeName="onmouseover" to="alert(1)"/></rect>'), /<set|alert/i],
  ["embed, object, audio", wrap('<embed src="x.swf"/><object data="x"></object><audio src="https://evil.example/a.mp3"></audio>'), /embed|object|audio|evil/i],
  ["meta refresh and base", wrap('<meta http-equiv="refresh" content="0;url=https://evil.example"/><base href="https://evil.example/"/>'), /meta|base|evil/i],
  ["comment hiding a script", wrap('<!--><script>alert(1)</script>-->'), /script|alert/i],
  ["doctype with an entity", '<!DOCTYPE svg [<!ENTITY x SYSTEM "file:///etc/passwd">]><svg xmlns="http://www.w3.org/2000/svg"><text>&x;</text></svg>', /ENTITY|passwd/i],
];

test("hostile drawings show without their scripts, handlers and outside addresses", () => {
  for (const [name, input, forbidden] of hostile) {
    const out = clean(input);
    assert.equal(out.ok, true, `${name}: ${JSON.stringify(out)}`);
    assert.doesNotMatch(out.svg, forbidden, name);
    assert.doesNotMatch(out.svg, /\son\w+\s*=/i, name);
  }
});

test("a harmless drawing keeps its shapes, local references, inline pictures and styles", () => {
  const png = "data:image/png;base64,iVBORw0KGgo=";
  const out = clean(wrap(`<defs><linearGradient id="g"><stop offset="0" stop-color="red"/></linearGradient></defs>` +
    `<style>.a{fill:url(#g)}</style><rect class="a" style="stroke:blue" fill="url(#g)" width="4" height="4"/>` +
    `<image href="${png}" width="2" height="2"/><text x="1" y="8">Hi &amp; bye</text>`));
  assert.equal(out.ok, true);
  for (const kept of ["<rect", 'fill="url(#g)"', "stroke:blue", ".a{fill:url(#g)}", png, "Hi &amp; bye", "<linearGradient"]) {
    assert.ok(out.svg.includes(kept), `${kept} in ${out.svg}`);
  }
  assert.equal(out.width, 10);
  assert.equal(out.height, 10);
});

test("unfinished, empty and foreign text give their reasons", () => {
  const cases = [
    ["", "empty"],
    ["   \n", "empty"],
    ["<div>not a drawing</div>", "invalid"],
    ["<!-- only a comment -->", "invalid"],
    ['<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0', "incomplete"],
    ['<svg viewBox="0 0 4 4"><rect width="2"', "incomplete"],
    ['<svg viewBox="0 0 4 4"><rect width="2"/>', "incomplete"],
    ['<?xml version="1.0"?><svg width="4" height="4"/>', null],
  ];
  for (const [input, reason] of cases) {
    const out = clean(input);
    if (reason === null) assert.equal(out.ok, true, input);
    else assert.deepEqual(out, { ok: false, reason }, input);
  }
});

test("the size comes from a positive viewBox, else the width and height", () => {
  const cases = [
    ['<svg viewBox="0 0 120 80" width="10" height="10"></svg>', 120, 80],
    ['<svg viewBox="0 0 0 80" width="30px" height="20"></svg>', 30, 20],
    ['<svg width="50%" height="2em"></svg>', null, null],
    ['<svg viewBox="0,0,64,32"/>', 64, 32],
  ];
  for (const [input, width, height] of cases) {
    const out = clean(input);
    assert.equal(out.ok, true, input);
    assert.deepEqual([out.width, out.height], [width, height], input);
  }
});

test("CSS loses imports, expressions, bindings and every outside url", () => {
  assert.equal(cleanCss("a{fill:url('#x')}"), "a{fill:url(#x)}");
  assert.equal(cleanCss("a{background:url(//evil.example/a)}"), "a{background:none}");
  assert.equal(cleanCss("@import 'x.css'; b{}"), " b{}");
  assert.equal(cleanCss("a{-moz-binding:url(x)}"), "a{}");
  assert.equal(cleanCss("a{background:u\\rl(https://evil.example)}"), "a{background:none}");
});
