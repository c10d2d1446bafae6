// Two different pictures whose SHA-256 digests share their first `digits`
// hex digits (7 unless told), for the tests of every cache that knows a
// picture by its digest: a red and a blue PNG of 64 x 64, each told apart
// from its kind by a text chunk with a number, found by a birthday search
// (about 2^14 of each for 7 digits).
//
//   node twin-pictures.mjs OUT_DIR [DIGITS]
//
// writes red.png and blue.png there.
import { createHash } from "node:crypto";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { deflateSync } from "node:zlib";
import { chunk } from "./costly-pictures.mjs";

// A 64 x 64 PNG of one colour: its bytes up to the text chunk, and after it.
function parts([r, g, b]) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(64, 0);
  ihdr.writeUInt32BE(64, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const row = Buffer.alloc(1 + 3 * 64);
  for (let x = 0; x < 64; x++) row.set([r, g, b], 1 + 3 * x);
  const rows = Buffer.concat(Array(64).fill(row));
  return [
    Buffer.concat([Buffer.from("\x89PNG\r\n\x1a\n", "latin1"), chunk("IHDR", ihdr)]),
    Buffer.concat([chunk("IDAT", deflateSync(rows)), chunk("IEND", Buffer.alloc(0))]),
  ];
}

export function twinPictures(digits = 7) {
  const [redHead, redTail] = parts([220, 30, 30]);
  const [blueHead, blueTail] = parts([30, 30, 220]);
  const picture = (head, tail, n) => Buffer.concat([head, chunk("tEXt", Buffer.from(`Comment\0${n}`, "latin1")), tail]);
  const prefix = (bytes) => createHash("sha256").update(bytes).digest("hex").slice(0, digits);
  const reds = new Map();
  const side = Math.ceil(2 ** (2 * digits + 1.5));
  for (let n = 0; n < side; n++) reds.set(prefix(picture(redHead, redTail, n)), n);
  for (let n = 0; ; n++) {
    const blue = picture(blueHead, blueTail, n);
    const red = reds.get(prefix(blue));
    if (red !== undefined) return { red: picture(redHead, redTail, red), blue };
  }
}

if (process.argv[1] && path.resolve(process.argv[1]) === path.resolve(new URL(import.meta.url).pathname)) {
  const out = process.argv[2];
  if (!out) { process.stderr.write("usage: twin-pictures.mjs OUT_DIR [DIGITS]\n"); process.exit(2); }
  mkdirSync(out, { recursive: true });
  const { red, blue } = twinPictures(Number(process.argv[3] ?? 7));
  writeFileSync(path.join(out, "red.png"), red);
  writeFileSync(path.join(out, "blue.png"), blue);
}
