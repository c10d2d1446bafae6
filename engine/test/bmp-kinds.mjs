// BMP files of every header size, bit count and compression, and the lies a
// header can tell: the table the picture-kind tests send through each reader.

// A BMP built field by field. Every field can be set to a lie; `pixels` is the
// count of pixel bytes written after the header and palette (default: what the
// claimed size needs, capped at 1 MB).
export function bmp({ hsize = 40, width = 8, height = 8, planes = 1, bpp = 24, comp = 0, colours, offset, fileSize,
  imageSize, masks, pixels, paletteEntries } = {}) {
  const os2 = hsize === 12;
  const entry = os2 ? 3 : 4;
  const palCount = paletteEntries ?? (bpp <= 8 && bpp > 0 ? Math.min(1 << bpp, 256) : 0);
  const maskBytes = masks ? masks.length * 4 : 0;
  const laid = Math.min(Math.max(hsize, 16), 124); // where the masks and palette go, whatever the field says
  const head = Buffer.alloc(14 + laid + maskBytes + palCount * entry);
  head.write("BM", 0, "latin1");
  head.writeUInt32LE(hsize >>> 0, 14);
  if (os2) {
    head.writeUInt16LE(width & 0xffff, 18); head.writeUInt16LE(height & 0xffff, 20);
    head.writeUInt16LE(planes, 22); head.writeUInt16LE(bpp, 24);
  } else {
    const h = Buffer.alloc(Math.max(laid, 40));
    h.writeInt32LE(width | 0, 4); h.writeInt32LE(height | 0, 8);
    h.writeUInt16LE(planes, 12); h.writeUInt16LE(bpp & 0xffff, 14);
    h.writeUInt32LE(comp >>> 0, 16); h.writeUInt32LE((imageSize ?? 0) >>> 0, 20);
    h.writeInt32LE(2835, 24); h.writeInt32LE(2835, 28);
    h.writeUInt32LE((colours ?? 0) >>> 0, 32);
    h.copy(head, 14 + 4, 4, Math.min(laid, 40));
  }
  let at = 14 + laid;
  if (masks) for (const m of masks) { head.writeUInt32LE(m >>> 0, at); at += 4; }
  for (let i = 0; i < palCount; i++) { head.writeUInt8((i * 37) & 255, at); head.writeUInt8((i * 91) & 255, at + 1); head.writeUInt8((i * 13) & 255, at + 2); at += entry; }
  const stride = Math.ceil((Math.abs(width) * Math.max(bpp, 1)) / 32) * 4;
  const want = pixels ?? Math.min(stride * Math.abs(height), 1 << 20);
  const body = Buffer.alloc(Math.max(0, want), 0x5a);
  head.writeUInt32LE((offset ?? head.length) >>> 0, 10);
  head.writeUInt32LE((fileSize ?? head.length + body.length) >>> 0, 2);
  return Buffer.concat([head, body]);
}

const BITFIELDS = { 16: [0xf800, 0x07e0, 0x001f], 32: [0xff0000, 0xff00, 0xff] };

// [name, bytes]: the cases, each one field away from a plain 8 x 8 picture.
export function bmpCases() {
  const out = [];
  for (const hsize of [12, 16, 24, 39, 40, 41, 52, 56, 64, 100, 107, 108, 109, 123, 124, 125, 0, 0xffffffff]) out.push([`header-${hsize}`, bmp({ hsize })]);
  for (const bpp of [0, 1, 2, 4, 8, 15, 16, 24, 32, 64, 3, 7, 48, 65535]) out.push([`bpp-${bpp}`, bmp({ bpp })]);
  for (const comp of [0, 1, 2, 3, 4, 5, 6, 7, 11, 0xffffffff]) out.push([`comp-${comp}`, bmp({ comp, bpp: comp === 1 ? 8 : comp === 2 ? 4 : comp === 3 || comp === 6 ? 32 : 24, masks: comp === 3 ? BITFIELDS[32] : comp === 6 ? [...BITFIELDS[32], 0xff000000] : undefined })]);
  for (const height of [0, -1, -8, 1, -0x80000000, 0x7fffffff]) out.push([`height-${height}`, bmp({ height })]);
  for (const width of [0, -8, 1, 0x7fffffff, 65536]) out.push([`width-${width}`, bmp({ width })]);
  out.push(["palette-past-file", bmp({ bpp: 8, colours: 256, paletteEntries: 4, pixels: 0 })]);
  out.push(["colours-ffffffff", bmp({ bpp: 8, colours: 0xffffffff })]);
  out.push(["colours-257", bmp({ bpp: 8, colours: 257 })]);
  out.push(["offset-ffffffff", bmp({ offset: 0xffffffff })]);
  out.push(["offset-0", bmp({ offset: 0 })]);
  out.push(["filesize-ffffffff", bmp({ fileSize: 0xffffffff })]);
  out.push(["imagesize-ffffffff", bmp({ imageSize: 0xffffffff })]);
  out.push(["planes-0", bmp({ planes: 0 })]);
  out.push(["planes-2", bmp({ planes: 2 })]);
  out.push(["pixels-missing", bmp({ width: 64, height: 64, pixels: 0 })]);
  out.push(["pixels-short", bmp({ width: 64, height: 64, pixels: 100 })]);
  out.push(["rgb32-no-masks", bmp({ bpp: 32 })]);
  out.push(["rgb32-alpha-v3", bmp({ hsize: 56, bpp: 32, comp: 3, masks: [...BITFIELDS[32], 0xff000000] })]);
  out.push(["rgb32-alpha-v4", bmp({ hsize: 108, bpp: 32, comp: 3 })]);
  out.push(["rgb32-masks-zero", bmp({ hsize: 40, bpp: 32, comp: 3, masks: [0, 0, 0] })]);
  out.push(["rgb32-masks-ffffffff", bmp({ hsize: 40, bpp: 32, comp: 3, masks: [0xffffffff, 0xffffffff, 0xffffffff] })]);
  out.push(["rgb16-565", bmp({ bpp: 16, comp: 3, masks: BITFIELDS[16] })]);
  out.push(["huge-claim", bmp({ width: 30000, height: 30000, pixels: 64 })]);
  out.push(["big-real-4096", bmp({ width: 4096, height: 4096, bpp: 8, pixels: 4096 * 4096 })]);
  out.push(["only-file-header", Buffer.from("BM\0\0\0\0\0\0\0\0\0\0\0\0", "latin1")]);
  out.push(["two-bytes", Buffer.from("BM", "latin1")]);
  return out;
}
