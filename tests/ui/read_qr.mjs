// node read_qr.mjs SHOT.png X Y WIDTH HEIGHT: prints the text of the QR code
// inside that box of the screenshot (device pixels), or exits 1 when none is
// read. The PNG is read here with node's own inflate: 8-bit RGB or RGBA, not
// interlaced, which is what the window's screenshots are.
import { readFileSync } from "node:fs";
import { inflateSync } from "node:zlib";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import path from "node:path";

const here = path.dirname(fileURLToPath(import.meta.url));
const required = createRequire(path.join(here, "..", "..", "ui", "package.json"))("jsqr");
const jsQR = required.default ?? required;

function readPng(bytes) {
  if (bytes.readUInt32BE(0) !== 0x89504e47) throw new Error("not a PNG");
  let at = 8, width = 0, height = 0, depth = 0, type = 0, interlace = 0;
  const data = [];
  while (at < bytes.length) {
    const length = bytes.readUInt32BE(at);
    const kind = bytes.toString("latin1", at + 4, at + 8);
    const body = bytes.subarray(at + 8, at + 8 + length);
    if (kind === "IHDR") {
      width = body.readUInt32BE(0); height = body.readUInt32BE(4);
      depth = body[8]; type = body[9]; interlace = body[12];
    } else if (kind === "IDAT") data.push(body);
    else if (kind === "IEND") break;
    at += 12 + length;
  }
  if (depth !== 8 || (type !== 6 && type !== 2) || interlace !== 0) throw new Error(`unsupported PNG: depth ${depth} type ${type}`);
  const channels = type === 6 ? 4 : 3;
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const rows = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const a = x >= channels ? rows[y * stride + x - channels] : 0;
      const b = y > 0 ? rows[(y - 1) * stride + x] : 0;
      const c = x >= channels && y > 0 ? rows[(y - 1) * stride + x - channels] : 0;
      let v = line[x];
      if (filter === 1) v += a;
      else if (filter === 2) v += b;
      else if (filter === 3) v += (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      rows[y * stride + x] = v & 255;
    }
  }
  return { width, height, channels, rows };
}

const [file, ...box] = process.argv.slice(2);
const png = readPng(readFileSync(file));
const [left, top, w, h] = box.map(Number).map(Math.round);
const x0 = Math.max(0, left), y0 = Math.max(0, top);
const x1 = Math.min(png.width, left + w), y1 = Math.min(png.height, top + h);
const cw = x1 - x0, ch = y1 - y0;
const pixels = new Uint8ClampedArray(cw * ch * 4);
for (let y = 0; y < ch; y++)
  for (let x = 0; x < cw; x++) {
    const from = ((y0 + y) * png.width + x0 + x) * png.channels, to = (y * cw + x) * 4;
    pixels[to] = png.rows[from]; pixels[to + 1] = png.rows[from + 1]; pixels[to + 2] = png.rows[from + 2]; pixels[to + 3] = 255;
  }
const found = jsQR(pixels, cw, ch);
if (!found) process.exit(1);
process.stdout.write(found.data);
