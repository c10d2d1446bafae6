// Pictures whose decoding asks far more work than their bytes, for the tests
// of every reader that takes outside pictures, and ordinary ones of the same
// forms beside them:
//
//   node costly-pictures.mjs OUT_DIR
//
// writes scans-130000.jpg (7000 x 7000 grey progressive JPEG that repeats
// its last scan 130,000 times, about 9.8 MB), scans-130000-small.jpg (the
// same scans carrying no data, about 1.3 MB), scans-10.jpg (the same picture
// in ten scans, which readers read), one-byte-scans-100.jpg (the same size in
// a hundred scans of one byte, each decoding every coefficient of every
// block), four-planes-at-passes.jpg and long-codes.jpg (within the pass
// limit, seconds past the cost a decode may take), arithmetic.jpg (a small
// arithmetic-coded picture, which the engine's reader does not take), lossless.jpg (a lossless frame),
// inflates-past.png (40 x 30 pixels whose data inflates to 8 MB),
// tiny-idat.png (a 64 x 64 picture in 600,000 IDAT chunks of one byte or
// none), empty-first-idat.png (a picture whose first IDAT chunk is empty), many-ztxt.png (a picture with 200 compressed text chunks),
// pixels-past.png (14000 x 14000 pixels, past every reader's bound, whose
// rows inflate to 1.6 GB in 9.9 MB), and the
// same 130,000 scans in other dresses: sequential-130000.jpg (a baseline frame
// whose one scan is repeated, which stb_image decodes again in full each time,
// so that sequential-100.jpg, its hundred-scan form, takes seconds),
// arithmetic-130000.jpg (an arithmetic-coded progressive frame, whose empty
// scans still walk every block), behind-markers-130000.jpg (each scan after a
// TEM marker, fill bytes and an empty APP1 segment) and restarts-130000.jpg
// (a restart interval, each scan after a stray RST marker).
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { deflateSync } from "node:zlib";

const u16 = (n) => [n >> 8, n & 0xff];

// Entropy-coded bits with 0xFF bytes stuffed, padded with ones.
class Bits {
  constructor() { this.bytes = []; this.acc = 0; this.n = 0; }
  put(value, count) {
    for (let i = count - 1; i >= 0; i--) {
      this.acc = (this.acc << 1) | ((value >> i) & 1);
      if (++this.n === 8) this.#byte();
    }
  }
  #byte() {
    this.bytes.push(this.acc);
    if (this.acc === 0xff) this.bytes.push(0);
    this.acc = 0; this.n = 0;
  }
  done() {
    if (this.n > 0) this.put(0xff, 8 - this.n);
    return Buffer.from(this.bytes);
  }
}

// A grey progressive JPEG: a DC scan of zeros, then `scans - 1` AC scans of
// end-of-band runs (or of no data with `empty`); every scan walks every block.
// Each plane's AC scans split its band between them, as an encoder's do
// (past 63 of them, one coefficient each in turn).
// With a sequential `frame` (0xc9: arithmetic-coded), one scan of every
// coefficient instead, its data a few arbitrary bytes. With `components` 3,
// a colour picture of full-size planes, whose AC scans take each in turn.
export function progressiveJpeg({ width, height, scans, empty = false, frame = 0xc2, components = 1 }) {
  const blocks = Math.ceil(width / 8) * Math.ceil(height / 8);
  const dqt = [0xff, 0xdb, 0, 67, 0, ...Array(64).fill(1)];
  const planes = Array.from({ length: components }, (_, k) => [k + 1, 0x11, 0]).flat();
  const sof = [0xff, frame, 0, 8 + 3 * components, 8, ...u16(height), ...u16(width), components, ...planes];
  // One code each, of one bit: DC "difference 0", AC "end-of-band run of 2^14 + 14 bits".
  const dht = [0xff, 0xc4, 0, 2 + 2 * 17 + 2, 0x00, 1, ...Array(15).fill(0), 0x00, 0x10, 1, ...Array(15).fill(0), 0xe0];
  const sos = (ss, se, ids = [1]) => Buffer.from([0xff, 0xda, ...u16(6 + 2 * ids.length), ids.length, ...ids.flatMap((id) => [id, 0x00]), ss, se, 0]);
  const dc = new Bits();
  for (let i = 0; i < blocks * components; i++) dc.put(0, 1);
  const ac = new Bits();
  for (let run = 0; run < blocks; run += 32767) { ac.put(0, 1); ac.put(0x3fff, 14); }
  const acData = empty ? Buffer.alloc(0) : ac.done();
  const perPlane = Math.ceil((scans - 1) / components);
  const acScan = (i) => {
    const n = Math.min(perPlane, 63), j = Math.floor((i - 1) / components) % n;
    const from = 1 + Math.floor((63 * j) / n), to = Math.floor((63 * (j + 1)) / n);
    return Buffer.concat([sos(from, to, [1 + ((i - 1) % components)]), acData]);
  };
  if (frame === 0xc9) {
    return Buffer.concat([Buffer.from([0xff, 0xd8, ...dqt, ...sof]), sos(0, 63), Buffer.from([0x12, 0x34, 0x56, 0x78, 0x9a]), Buffer.from([0xff, 0xd9])]);
  }
  const ids = Array.from({ length: components }, (_, k) => k + 1);
  const parts = [Buffer.from([0xff, 0xd8, ...dqt, ...sof, ...dht]), sos(0, 0, ids), dc.done()];
  for (let i = 1; i < scans; i++) parts.push(acScan(i));
  parts.push(Buffer.from([0xff, 0xd9]));
  return Buffer.concat(parts);
}

// A progressive JPEG whose scans carry one byte each, `scans` of them after
// its DC scan, each over the band `from`..`to` (or each of `bands`, [from,
// to] pairs) of one plane in turn. Its one AC code, of one bit, is a
// coefficient of one: reading zero bits past each scan's byte, a decoder
// decodes every coefficient of the band in every block, so its time follows
// the scans' bands, not their bytes. `code` gives that code `code.bits`
// bits (1 to 16) and a coefficient of `code.size` bits of value instead.
export function oneByteScans({ width, height, scans, from = 1, to = 63, bands = null, components = 1, code = { bits: 1, size: 1 } }) {
  const dqt = [0xff, 0xdb, 0, 67, 0, ...Array(64).fill(1)];
  const planes = Array.from({ length: components }, (_, k) => [k + 1, 0x11, 0]).flat();
  const sof = [0xff, 0xc2, 0, 8 + 3 * components, 8, ...u16(height), ...u16(width), components, ...planes];
  const lengths = Array.from({ length: 16 }, (_, i) => (i + 1 === code.bits ? 1 : 0));
  const dht = [0xff, 0xc4, 0, 2 + 2 * 17 + 2, 0x00, 1, ...Array(15).fill(0), 0x00, 0x10, ...lengths, code.size];
  const sos = (ss, se, ids) => [0xff, 0xda, ...u16(6 + 2 * ids.length), ids.length, ...ids.flatMap((id) => [id, 0x00]), ss, se, 0];
  const ids = Array.from({ length: components }, (_, k) => k + 1);
  const parts = [...dqt, ...sof, ...dht, ...sos(0, 0, ids), 0x00];
  for (const [i, [ss, se]] of (bands ?? Array(scans).fill([from, to])).entries()) parts.push(...sos(ss, se, [1 + (i % components)]), 0x00);
  return Buffer.from([0xff, 0xd8, ...parts, 0xff, 0xd9]);
}

function crc32(buf) {
  let c = ~0;
  for (const b of buf) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
}

// One PNG chunk: its length, type, data and CRC.
export function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, "latin1");
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}

// Adam7's passes: the first column and row of each, and the steps between.
const ADAM7 = [[0, 0, 8, 8], [4, 0, 8, 8], [0, 4, 4, 8], [2, 0, 4, 4], [0, 2, 2, 4], [1, 0, 2, 2], [0, 1, 1, 2]];

// A PNG of width x height whose zlib stream is `data` (by default rows of
// 0x55 bytes in the colour type's channels and depth, in Adam7's passes when
// `interlaced`), cut into IDAT chunks of `idatBytes`, with `extra` chunks first.
export function png(width, height, { data, idatBytes = 1 << 20, extra = [], depth = 8, colour = 2, interlaced = false } = {}) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = depth; ihdr[9] = colour; ihdr[12] = interlaced ? 1 : 0;
  const z = data ?? (() => {
    const channels = { 0: 1, 2: 3, 3: 1, 4: 2, 6: 4 }[colour];
    const passes = interlaced
      ? ADAM7.map(([x0, y0, dx, dy]) => [Math.ceil((width - x0) / dx), Math.ceil((height - y0) / dy)]).filter(([w, h]) => w > 0 && h > 0)
      : [[width, height]];
    const parts = passes.map(([w, h]) => {
      const line = 1 + Math.ceil((w * channels * depth) / 8);
      const rows = Buffer.alloc(h * line, 0x55);
      for (let y = 0; y < h; y++) rows[y * line] = 0;
      return rows;
    });
    return deflateSync(Buffer.concat(parts));
  })();
  const idat = [];
  for (let at = 0; at < z.length; at += idatBytes) idat.push(chunk("IDAT", z.subarray(at, at + idatBytes)));
  return Buffer.concat([Buffer.from("\x89PNG\r\n\x1a\n", "latin1"), chunk("IHDR", ihdr), ...extra, ...idat, chunk("IEND", Buffer.alloc(0))]);
}

// A zlib stream of `n` zero bytes (n >= 1) in one fixed-Huffman block: a
// literal zero, then copies of 258 bytes at distance 1, 13 bits each, so
// eight copies are 13 bytes that repeat; the rest literal zeros. Gigabytes
// in a few megabytes, written without inflating or deflating them.
export function zeroStream(n) {
  class Writer {
    constructor() { this.bytes = []; this.acc = 0; this.n = 0; }
    bits(value, count) { for (let i = 0; i < count; i++) this.#bit((value >> i) & 1); }  // LSB first
    code(value, count) { for (let i = count - 1; i >= 0; i--) this.#bit((value >> i) & 1); }  // Huffman codes MSB first
    #bit(b) { this.acc |= b << this.n; if (++this.n === 8) { this.bytes.push(this.acc); this.acc = 0; this.n = 0; } }
  }
  const copies = Math.floor((n - 1) / 258), groups = Math.floor(copies / 8);
  const copy = (w) => { w.code(0b11000101, 8); w.code(0, 5); };  // length 258, distance 1
  const head = new Writer();
  head.bits(1, 1); head.bits(1, 2);  // final block, fixed codes
  head.code(0b00110000, 8);          // literal 0
  for (let i = 0; i < 8; i++) copy(head);
  // 11 + 104 bits: byte 0, then 13 bytes that repeat, 3 bits left over.
  const period = Buffer.from(head.bytes.slice(1, 14));
  const tail = new Writer();
  tail.bits(head.acc, head.n);
  for (let i = groups * 8; i < copies; i++) copy(tail);
  for (let i = 1 + copies * 258; i < n; i++) tail.code(0b00110000, 8);
  tail.code(0, 7);  // end of block
  if (tail.n > 0) tail.bits(0, 8 - tail.n);
  const adler = Buffer.alloc(4);
  adler.writeUInt32BE(((n % 65521) << 16 | 1) >>> 0);
  const body = Buffer.alloc(13 * groups);
  for (let at = 0; at < body.length; at += 13) period.copy(body, at);
  return Buffer.concat([Buffer.from([0x78, 0x01, head.bytes[0]]), body, Buffer.from(tail.bytes), adler]);
}

// A zlib stream of `n` zero bytes (n >= 1) in one block of its own codes:
// a literal zero, then copies of three bytes at distance 1 of two bits each
// (the rest literal zeros), so a decoder's inflate reads a code for every
// three bytes it writes, the most codes a byte of data holds in a stream
// that inflates to its rows: 100 MB in 8 MB, a second of stb_image's inflate.
export function shortCopies(n) {
  const bits = [];
  const put = (value, count) => { for (let i = 0; i < count; i++) bits.push((value >> i) & 1); };  // LSB first
  const code = (value, count) => { for (let i = count - 1; i >= 0; i--) bits.push((value >> i) & 1); };  // MSB first
  put(1, 1); put(2, 2);  // final block, its own codes
  put(258 - 257, 5); put(1 - 1, 5); put(18 - 4, 4);  // 258 literal/length codes, 1 distance code, 18 code length codes
  // Code length codes in their order (16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1): 18 of one bit, 2 and 1 of two.
  const order = [16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1];
  for (const sym of order) put({ 18: 1, 2: 2, 1: 2 }[sym] ?? 0, 3);
  // Their codes: 18 "0", 1 "10", 2 "11". Lengths: literal 0 two bits, 255
  // zeros, end of block two bits, length 3 one bit, distance 1 one bit.
  const len1 = () => code(0b10, 2), len2 = () => code(0b11, 2);
  const zeros = (count) => { code(0, 1); put(count - 11, 7); };
  len2(); zeros(138); zeros(117); len2(); len1(); len1();
  // Codes: length 3 "0", literal 0 "10", end of block "11"; distance 1 "0".
  code(0b10, 2);
  const pack = (list) => {
    const out = [];
    for (let i = 0; i < list.length; i += 8) out.push(list.slice(i, i + 8).reduce((b, bit, k) => b | (bit << k), 0));
    return Buffer.from(out);
  };
  let copies = Math.floor((n - 1) / 3);
  const rest = (n - 1) % 3;
  // Copies one at a time to a whole byte, then four a byte of zeros.
  while (copies > 0 && bits.length % 8 !== 0) { bits.push(0, 0); copies--; }
  const body = Buffer.alloc(Math.floor(copies / 4));
  const tail = [];
  for (let i = 0; i < copies % 4; i++) tail.push(0, 0);
  for (let i = 0; i < rest; i++) tail.push(1, 0);  // literal 0, "10" written high bit first
  tail.push(1, 1);  // end of block
  const adler = Buffer.alloc(4);
  adler.writeUInt32BE(((n % 65521) << 16 | 1) >>> 0);
  // Bits that never came to a whole byte run on into the tail's.
  const parts = bits.length % 8 === 0 ? [pack(bits), body, pack(tail)] : [pack([...bits, ...tail])];
  return Buffer.concat([Buffer.from([0x78, 0x01]), ...parts, adler]);
}

// A grey JPEG of `frame` whose scans are `count` copies of one scan with no
// data (a DC scan first for a progressive frame), each after `before`.
export function repeatedScans({ width, height, frame, count, before = [], restartInterval = 0 }) {
  const arithmetic = frame >= 0xc9;
  const progressive = frame === 0xc2 || frame === 0xca;
  const dqt = [0xff, 0xdb, 0, 67, 0, ...Array(64).fill(1)];
  const sof = [0xff, frame, 0, 11, 8, ...u16(height), ...u16(width), 1, 1, 0x11, 0];
  const dht = arithmetic ? [] : [0xff, 0xc4, 0, 2 + 2 * 17 + 2, 0x00, 1, ...Array(15).fill(0), 0x00, 0x10, 1, ...Array(15).fill(0), 0x00];
  const dri = restartInterval ? [0xff, 0xdd, 0, 4, ...u16(restartInterval)] : [];
  const sos = (ss, se) => [0xff, 0xda, 0, 8, 1, 1, 0x00, ss, se, 0];
  const first = progressive ? sos(0, 0) : sos(0, 63);
  const rest = Buffer.from([...before, ...(progressive ? sos(1, 63) : sos(0, 63))]);
  return Buffer.concat([Buffer.from([0xff, 0xd8, ...dqt, ...sof, ...dht, ...dri, ...first]), ...Array(count - 1).fill(rest), Buffer.from([0xff, 0xd9])]);
}

export function costlyPictures() {
  const tinyIdat = png(64, 64, { idatBytes: 1 });
  // Empty IDAT chunks between the one-byte ones, to 600,000 chunks in all.
  const empty = chunk("IDAT", Buffer.alloc(0));
  const head = tinyIdat.subarray(0, 33), rest = tinyIdat.subarray(33);
  const fill = Math.max(0, 600_000 - (rest.length / 13));
  const text = (i) => chunk("zTXt", Buffer.concat([Buffer.from(`note${i}\0\0`, "latin1"), deflateSync(Buffer.alloc(1 << 20, 0x41))]));
  return {
    "scans-130000.jpg": progressiveJpeg({ width: 7000, height: 7000, scans: 130_000 }),
    "scans-130000-small.jpg": progressiveJpeg({ width: 7000, height: 7000, scans: 130_000, empty: true }),
    "scans-10.jpg": progressiveJpeg({ width: 7000, height: 7000, scans: 10 }),
    // Within the scan limit, its scans ask 103 passes over every block.
    "one-byte-scans-100.jpg": oneByteScans({ width: 7000, height: 7000, scans: 99 }),
    // At the pass limit over four full colour planes (CMYK): 4.5 s to decode.
    "four-planes-at-passes.jpg": oneByteScans({ width: 7000, height: 7000, components: 4, bands: [...Array(19).fill([1, 63]), [1, 7]] }),
    // Within the pass limit, one grey plane whose all-zero code is 16 bits
    // and its coefficients' values 15: each made-up coefficient costs five
    // times a short code's, 4 s in all.
    "long-codes.jpg": oneByteScans({ width: 7000, height: 7000, scans: 4, code: { bits: 16, size: 15 } }),
    "arithmetic.jpg": progressiveJpeg({ width: 64, height: 64, scans: 1, frame: 0xc9 }),
    "lossless.jpg": progressiveJpeg({ width: 64, height: 64, scans: 1, frame: 0xc3 }),
    "inflates-past.png": png(40, 30, { data: deflateSync(Buffer.alloc(8 << 20, 0)) }),
    "tiny-idat.png": Buffer.concat([head, Buffer.concat(Array(Math.ceil(fill)).fill(empty)), rest]),
    // Valid, its first data chunk empty: the engine's decoder is never handed one.
    "empty-first-idat.png": png(64, 64, { extra: [empty] }),
    "many-ztxt.png": png(64, 64, { extra: Array.from({ length: 200 }, (_, i) => text(i)) }),
    // 14000 x 14000 16-bit RGBA pixels, past every pixel bound, whose rows are
    // all there: 1.6 GB once inflated, in less than the 10 MB a picture may be.
    "pixels-past.png": png(14000, 14000, { depth: 16, colour: 6, data: zeroStream(14000 * (1 + 14000 * 8)) }),
    "sequential-100.jpg": repeatedScans({ width: 7000, height: 7000, frame: 0xc0, count: 100 }),
    "sequential-130000.jpg": repeatedScans({ width: 7000, height: 7000, frame: 0xc0, count: 130_000 }),
    "arithmetic-130000.jpg": repeatedScans({ width: 7000, height: 7000, frame: 0xca, count: 130_000 }),
    "behind-markers-130000.jpg": repeatedScans({ width: 7000, height: 7000, frame: 0xc2, count: 130_000, before: [0xff, 0x01, 0xff, 0xff, 0xff, 0xe1, 0, 2] }),
    "restarts-130000.jpg": repeatedScans({ width: 7000, height: 7000, frame: 0xc2, count: 130_000, before: [0xff, 0xd3], restartInterval: 1000 }),
  };
}

if (process.argv[1] && path.resolve(process.argv[1]) === path.resolve(new URL(import.meta.url).pathname)) {
  const out = process.argv[2];
  if (!out) { process.stderr.write("usage: costly-pictures.mjs OUT_DIR\n"); process.exit(2); }
  mkdirSync(out, { recursive: true });
  for (const [name, bytes] of Object.entries(costlyPictures())) writeFileSync(path.join(out, name), bytes);
}

// A one-page PDF whose page is drawn by one DCTDecode picture: the page
// readers render it with poppler, whose JPEG decoder walks every scan of
// `jpeg` (progressiveJpeg of 130,000 empty scans at 2000 x 2000 takes tens
// of seconds to render):
//
//   node -e 'import("./costly-pictures.mjs").then(m => process.stdout.write(m.scannedPagePdf(
//     m.progressiveJpeg({ width: 2000, height: 2000, scans: 130000, empty: true }), 2000, 2000)))' > scan.pdf
export function scannedPagePdf(jpeg, width, height) {
  const content = "q 612 0 0 792 0 0 cm /Im0 Do Q";
  const objects = [
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Im0 5 0 R >> >> /Contents 4 0 R >>",
    `<< /Length ${content.length} >>\nstream\n${content}\nendstream`,
  ].map((o) => Buffer.from(o, "latin1"));
  objects.push(Buffer.concat([Buffer.from(`<< /Type /XObject /Subtype /Image /Width ${width} /Height ${height} /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /DCTDecode /Length ${jpeg.length} >>\nstream\n`, "latin1"), jpeg, Buffer.from("\nendstream")]));
  const parts = [Buffer.from("%PDF-1.4\n")];
  const offsets = [];
  let at = parts[0].length;
  objects.forEach((o, i) => {
    const b = Buffer.concat([Buffer.from(`${i + 1} 0 obj\n`), o, Buffer.from("\nendobj\n")]);
    offsets.push(at);
    parts.push(b);
    at += b.length;
  });
  const xref = `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n` + offsets.map((o) => `${String(o).padStart(10, "0")} 00000 n \n`).join("") +
    `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${at}\n%%EOF\n`;
  return Buffer.concat([...parts, Buffer.from(xref)]);
}
