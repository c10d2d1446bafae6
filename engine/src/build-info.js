// Reads the llama.cpp build number and commit baked into the prebuilt
// libllama-common.so that node-llama-cpp loads, straight from its ELF symbol
// table, so "--version" names the binary that is really installed without
// loading it. One rule: never execute or load the library here.

import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";

const SHT_DYNSYM = 11, SHT_RELA = 4;
const R_X86_64_RELATIVE = 8;

export function prebuiltLibraryPath() {
  const require = createRequire(import.meta.url);
  const entry = require.resolve("@node-llama-cpp/linux-x64"); // …/dist/index.js
  return path.join(path.dirname(entry), "..", "bins", "linux-x64", "libllama-common.so");
}

// Returns {build, commit} or throws with the reason.
export function readBuildInfo(file = prebuiltLibraryPath()) {
  const b = readFileSync(file);
  if (b.readUInt32BE(0) !== 0x7f454c46 || b[4] !== 2 || b[5] !== 1) throw new Error(`${file} is not a 64-bit little-endian ELF file`);
  const shoff = Number(b.readBigUInt64LE(0x28));
  const shentsize = b.readUInt16LE(0x3a), shnum = b.readUInt16LE(0x3c);
  const sections = [];
  for (let i = 0; i < shnum; i++) {
    const o = shoff + i * shentsize;
    sections.push({
      type: b.readUInt32LE(o + 4),
      addr: Number(b.readBigUInt64LE(o + 0x10)),
      offset: Number(b.readBigUInt64LE(o + 0x18)),
      size: Number(b.readBigUInt64LE(o + 0x20)),
      link: b.readUInt32LE(o + 0x28),
      entsize: Number(b.readBigUInt64LE(o + 0x38)),
    });
  }
  // A virtual address maps to the file through the section that holds it.
  const fileOffset = (addr) => {
    const s = sections.find((x) => x.addr !== 0 && addr >= x.addr && addr < x.addr + x.size);
    if (!s) throw new Error(`address 0x${addr.toString(16)} is in no section`);
    return s.offset + (addr - s.addr);
  };
  const dynsym = sections.find((s) => s.type === SHT_DYNSYM);
  if (!dynsym) throw new Error("no dynamic symbol table");
  const strtab = sections[dynsym.link];
  const symbols = new Map();
  for (let o = dynsym.offset; o < dynsym.offset + dynsym.size; o += dynsym.entsize) {
    const nameOff = strtab.offset + b.readUInt32LE(o);
    const end = b.indexOf(0, nameOff);
    const name = b.toString("latin1", nameOff, end);
    if (name === "LLAMA_BUILD_NUMBER" || name === "LLAMA_COMMIT") symbols.set(name, Number(b.readBigUInt64LE(o + 8)));
  }
  if (!symbols.has("LLAMA_BUILD_NUMBER") || !symbols.has("LLAMA_COMMIT")) throw new Error("no llama.cpp build symbols");
  const build = b.readInt32LE(fileOffset(symbols.get("LLAMA_BUILD_NUMBER")));
  // LLAMA_COMMIT is a char pointer; in a shared object its value is filled in by
  // a relative relocation, so the target address is that relocation's addend.
  const slot = symbols.get("LLAMA_COMMIT");
  let target = Number(b.readBigUInt64LE(fileOffset(slot)));
  for (const s of sections.filter((x) => x.type === SHT_RELA)) {
    for (let o = s.offset; o < s.offset + s.size; o += s.entsize) {
      if (Number(b.readBigUInt64LE(o)) === slot && Number(b.readBigUInt64LE(o + 8) & 0xffffffffn) === R_X86_64_RELATIVE) {
        target = Number(b.readBigInt64LE(o + 16));
      }
    }
  }
  const start = fileOffset(target);
  const commit = b.toString("latin1", start, b.indexOf(0, start));
  if (!/^[0-9a-f]{7,40}$/i.test(commit)) throw new Error(`unexpected commit text ${JSON.stringify(commit)}`);
  return { build, commit: commit.toLowerCase() };
}
