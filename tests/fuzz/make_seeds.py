#!/usr/bin/env python3
"""Writes a small seed corpus per fuzz target into OUT/<target>/: real files
of each kind, made here with the standard library, the project's own
picture fixtures and every input a run has found (found/, see its README)."""
import io, json, shutil, struct, sys, wave, zipfile, zlib
from pathlib import Path

out = Path(sys.argv[1])
root = Path(__file__).resolve().parents[2]


def put(target, name, data):
    d = out / target
    d.mkdir(parents=True, exist_ok=True)
    (d / name).write_bytes(data if isinstance(data, bytes) else data.encode())


# Pictures: a PNG and a GIF written whole, a baseline JPEG's markers up to
# its frame header, and the fixtures (BMP, TIFF, WebP).
def png(w, h):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    raw = b"".join(b"\0" + b"\x80\x40\x20" * w for _ in range(h))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def gif(frames):
    head = b"GIF89a" + struct.pack("<HHBBB", 4, 4, 0x80, 0, 0) + b"\0\0\0\xff\xff\xff"
    body = b"!\xf9\x04\x00\x00\x00\x00\x00"
    for w, h in frames:
        body += b"," + struct.pack("<HHHHB", 0, 0, w, h, 0) + b"\x02\x02\x44\x01\x00"
    return head + body + b";"


jpeg = (b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00"
        b"\xff\xdb\x00\x43\x00" + bytes(range(1, 65))
        + b"\xff\xc0\x00\x0b\x08\x00\x03\x00\x05\x01\x01\x11\x00"
        + b"\xff\xc4\x00\x14\x00\x01" + bytes(15) + b"\x00"
        + b"\xff\xda\x00\x08\x01\x01\x00\x00\x3f\x00\xd2\xcf\x20\xff\xd9")
# The EXIF block of a picture turned a quarter (orientation 6), as a JPEG's
# APP1 and a PNG's eXIf chunk carry it; and a PNG with a provenance manifest.
exif = b"II*\0" + struct.pack("<I", 8) + struct.pack("<HHHII", 1, 0x0112, 3, 1, 6) + struct.pack("<I", 0)


def png_with(w, h, extra):
    p = png(w, h)
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    return p[:33] + b"".join(chunk(k, b) for k, b in extra) + p[33:]


manifest = json.dumps({"made_in": "Tolvar", "invisible_mark": "lsb-v1", "label": "made by Tolvar"}).encode()
put("picture_header", "small.png", png(3, 2))
put("picture_header", "exif.png", png_with(3, 2, [(b"eXIf", exif)]))
put("picture_header", "manifest.png", png_with(16, 16, [(b"tEXt", b"c2pa.manifest\0" + manifest)]))
put("picture_header", "exif.jpg", jpeg[:2] + b"\xff\xe1" + struct.pack(">H", len(exif) + 8) + b"Exif\0\0" + exif + jpeg[2:])
put("picture_header", "frames.gif", gif([(4, 4), (2, 3)]))
put("picture_header", "small.jpg", jpeg)
# Every picture fixture, those in its subfolders (the broken BMPs) included.
picture_fixtures = [f for f in sorted((root / "tests/fixtures/pictures").rglob("*")) if f.is_file()]
for f in picture_fixtures:
    shutil.copy(f, out / "picture_header" / f.name)



# A progressive JPEG that repeats its last scan: a grey picture whose blocks
# are all flat, its DC scan a bit a block and each AC scan a few end-of-band
# runs over every block, so each repeat costs the decoder a pass over all
# blocks for some sixty bytes. A decoder without a bound on scans spends
# seconds on it; one that stops at a sane number of scans, a few
# milliseconds.
def progressive_jpeg(w, h, repeats):
    def segment(marker, body):
        return b"\xff" + bytes([marker]) + struct.pack(">H", len(body) + 2) + body

    def entropy(codes):  # (value, bit count) pairs, padded with ones, 0xFF stuffed
        bits = "".join(format(v, f"0{n}b") for v, n in codes if n)
        bits += "1" * (-len(bits) % 8)
        data = bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))
        return data.replace(b"\xff", b"\xff\x00")

    blocks = ((w + 7) // 8) * ((h + 7) // 8)
    # DC: one symbol, a difference of nothing, coded "0". AC: the end-of-band
    # runs EOB0..EOB14, four bits each.
    dc_table = segment(0xC4, b"\x00" + bytes([1] + [0] * 15) + b"\x00")
    ac_table = segment(0xC4, b"\x10" + bytes([0, 0, 0, 15] + [0] * 12) + bytes(r << 4 for r in range(15)))
    runs, left = [], blocks
    while left:
        run = min(left, 32767)
        r = run.bit_length() - 1
        runs += [(r, 4), (run - (1 << r), r)]
        left -= run
    def scan(start, end, codes):
        return segment(0xDA, bytes([1, 1, 0x00, start, end, 0x00])) + entropy(codes)
    ac = scan(1, 63, runs)
    return (b"\xff\xd8" + segment(0xDB, b"\x00" + bytes([1] * 64))
            + segment(0xC2, struct.pack(">BHHB", 8, h, w, 1) + b"\x01\x11\x00")
            + dc_table + ac_table + scan(0, 0, [(0, 1)] * blocks) + ac * repeats + b"\xff\xd9")


for target in ("picture_decode", "engine_picture_decode"):
    put(target, "small.png", png(3, 2))
    put(target, "frames.gif", gif([(4, 4), (2, 3)]))
    put(target, "progressive.jpg", progressive_jpeg(64, 32, 2))
    put(target, "many-scans.jpg", progressive_jpeg(8192, 4096, 1500))
    # A BMP of no columns (the short header of the first BMPs), which a
    # decoder may take as read: a picture of no pixels.
    put(target, "no-columns.bmp", b"BM" + struct.pack("<IHHI", 34, 0, 0, 26) + struct.pack("<IHHHH", 12, 0, 2, 1, 24) + bytes(8))
    for f in picture_fixtures:
        shutil.copy(f, out / target / f.name)


# A valid PNG whose first data chunk is empty (kept inputs a run found with
# such chunks are in found/pictures/).
for target in ("picture_header", "picture_decode", "engine_picture_decode"):
    put(target, "empty-first-idat.png", png_with(3, 2, [(b"IDAT", b"")]))


# GGUF: a model's header and a projector's, each with a one-tensor table.
def gguf(entries, tensors):
    def text(s):
        b = s.encode()
        return struct.pack("<Q", len(b)) + b
    body = b""
    for key, kind, value in entries:
        body += text(key) + struct.pack("<I", kind)
        if kind == 8: body += text(value)
        elif kind == 4: body += struct.pack("<I", value)
        elif kind == 10: body += struct.pack("<Q", value)
        elif kind == 6: body += struct.pack("<f", value)
        elif kind == 7: body += struct.pack("<B", value)
        elif kind == 9:  # array: element kind, count, elements
            ek, items = value
            body += struct.pack("<IQ", ek, len(items))
            for item in items:
                body += text(item) if ek == 8 else struct.pack("<i", item)
    table = b""
    for name, dims in tensors:
        table += text(name) + struct.pack("<I", len(dims)) + b"".join(struct.pack("<Q", d) for d in dims)
        table += struct.pack("<IQ", 0, 0)  # F32 at offset 0
    head = b"GGUF" + struct.pack("<IQQ", 3, len(tensors), len(entries)) + body + table
    head += bytes((-len(head)) % 32)
    return head + bytes(4 * 4 * 4)


put("gguf", "model.gguf", gguf([
    ("general.architecture", 8, "llama"), ("general.name", 8, "Tiny"), ("general.size_label", 8, "1M"),
    ("llama.context_length", 4, 2048), ("llama.block_count", 4, 2), ("llama.embedding_length", 4, 64),
    ("llama.attention.head_count", 4, 4), ("llama.attention.head_count_kv", 4, 2),
    ("llama.rope.freq_base", 6, 10000.0), ("general.parameter_count", 10, 1000000),
    ("tokenizer.ggml.tokens", 9, (8, ["<s>", "</s>", "a", "b"])),
    ("tokenizer.ggml.token_type", 9, (5, [1, 1, 1, 1])),
    ("tokenizer.chat_template", 8, "{% for m in messages %}{{ m.content }}{% if tools %}{% endif %}{% endfor %}"),
], [("token_embd.weight", [4, 4])]))
put("gguf", "projector.gguf", gguf([
    ("general.architecture", 8, "clip"), ("clip.has_vision_encoder", 7, 1), ("clip.projector_type", 8, "mlp"),
    ("clip.vision.image_size", 4, 224), ("clip.vision.patch_size", 4, 14),
    ("clip.vision.embedding_length", 4, 64), ("clip.vision.block_count", 4, 1),
], [("v.patch_embd.weight", [4, 4])]))
put("gguf", "embedding.gguf", gguf([
    ("general.architecture", 8, "nomic-bert"), ("nomic-bert.context_length", 4, 2048),
    ("nomic-bert.pooling_type", 4, 1), ("nomic-bert.attention.head_count", 4, 4), ("nomic-bert.block_count", 4, 1), ("nomic-bert.embedding_length", 4, 64),
], [("token_embd.weight", [4, 4])]))


# WAV: what the wave module writes, at several rates and widths, and one
# with a LIST chunk before the data.
def wav(rate, channels, width, frames):
    b = io.BytesIO()
    with wave.open(b, "wb") as w:
        w.setnchannels(channels); w.setsampwidth(width); w.setframerate(rate)
        w.writeframes(bytes((i * 37) & 0xFF for i in range(frames * channels * width)))
    return b.getvalue()


put("wav", "mono16k.wav", wav(16000, 1, 2, 400))
put("wav", "stereo44k.wav", wav(44100, 2, 2, 300))
put("wav", "eight.wav", wav(8000, 1, 1, 200))
put("wav", "wide.wav", wav(22050, 1, 3, 100))
w = wav(16000, 1, 2, 100)
listed = w[:36] + b"LIST" + struct.pack("<I", 12) + b"INFOISFT\0\0\0\0" + w[36:]
put("wav", "list.wav", listed[:4] + struct.pack("<I", len(listed) - 8) + listed[8:])


# Each entry dated the same every time: the seeds of one commit are the same
# bytes on every run.
def archive(files, method):
    b = io.BytesIO()
    with zipfile.ZipFile(b, "w", method) as z:
        for name, data in files.items():
            entry = zipfile.ZipInfo(name, date_time=(2026, 12, 1, 10, 0, 0))
            entry.compress_type = method
            entry.external_attr = (0o40775 << 16 | 0x10) if name.endswith("/") else 0o600 << 16
            z.writestr(entry, data)
    return b.getvalue()


put("zip", "stored.zip", archive({"a.txt": "hello", "d/": "", "d/b.json": '{"x": 1}'}, zipfile.ZIP_STORED))
put("zip", "deflated.zip", archive({"a.txt": "hello " * 40, "b.bin": bytes(range(256))}, zipfile.ZIP_DEFLATED))

# A backup archive as an export lays it out.
stamp = "2026-12-01T10:00:00.000Z"
records = json.loads((root / "tests/fixtures/memory_export/all-records.json").read_text())
tid, mid = "11111111-1111-4111-8111-111111111111", "22222222-2222-4222-8222-222222222222"
backup = {
    "README.md": "# Tolvar: everything export\n",
    "memories.json": (root / "tests/fixtures/memory_export/all-records.json").read_text().replace(
        '"format_version"', '"format": "tolvar-memories", "format_version"', 1),
    "chats.json": json.dumps({"format": "tolvar-chats", "threads": [{
        "thread": {"id": tid, "title": "Plans", "created_at": stamp, "updated_at": stamp, "pinned": False,
                   "archived": False, "tags": ["work"], "private": False},
        "messages": [{"id": mid, "thread_id": tid, "parent_id": None, "role": "user", "content": "Hello",
                      "created_at": stamp, "tokens_in": 3, "thinking_ms": 0}]}]}),
    # The fixture's own records, each under the file a backup keeps it in.
    "commitments.json": json.dumps({"format": "tolvar-commitments", "commitments": records["commitments"]}),
    "people.json": json.dumps({"format": "tolvar-people", "person_aliases": records["person_aliases"]}),
    "assistants.json": json.dumps({"format": "tolvar-assistants", "assistants": [{
        "id": "44444444-4444-4444-8444-444444444444", "name": "Helper", "avatar": "H", "system_prompt": "Be brief.",
        "default_model_ref": None,
        "params": {"temperature": 0.7}, "tools_allowed": [], "memory_enabled": True, "builtin": False,
        "created_at": stamp, "updated_at": stamp}]}),
    "schedules.json": json.dumps({"format": "tolvar-schedules", "schedules": [{
        "id": "55555555-5555-4555-8555-555555555555", "name": "Morning", "expression": "0 8 * * *",
        "action": "morning_brief", "enabled": True, "builtIn": False, "enabledAt": stamp, "createdAt": stamp}]}),
    "documents/doc-1": "text of a document",
}
put("restore", "backup.zip", archive(backup, zipfile.ZIP_STORED))
put("restore", "deflated.zip", archive(backup, zipfile.ZIP_DEFLATED))
for name in ("chats.json", "commitments.json", "memories.json"):
    put("restore", name.replace(".json", ".zip"), archive({name: backup[name]}, zipfile.ZIP_STORED))


# Sync: a `sync apply` page (first byte 0) and link frame bodies (first byte 1).
def lane(cols, hlc="117440512000"):
    return {"hlc": hlc, "dev": "dev-a", "cols": cols}


page = {"items": [
    {"seq": 1, "row": {"tbl": "thread", "pk": tid, "lanes": {
        "meta": lane({"id": tid, "created_at": stamp, "private": 0, "title": "Plans", "assistant_id": None,
                      "model_ref": None, "params_json": "{}"}),
        "flags": lane({"pinned": 0, "archived": 0})}}},
    {"seq": 2, "row": {"tbl": "message", "pk": mid, "lanes": {
        "body": lane({"id": mid, "thread_id": tid, "authored_parent_id": None, "role": "user", "created_at": stamp,
                      "fork": 0, "content": "Hello", "tokens_in": 3})}}},
    {"seq": 3, "row": {"tbl": "thread_tag", "pk": tid + "|work", "deleted": {"hlc": "117440512001", "dev": "dev-a"}}},
]}
put("sync_page", "page.json", b"\0" + json.dumps(page).encode())
# The link's frames are written by its own encoder (seed_frames).

heads = [
    "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1:1337\r\nAuthorization: Bearer tk-abc\r\n\r\n",
    "POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
    "Content-Length: 42\r\nX-Api-Key: tk-abc\r\n\r\n{\"model\":\"m\"}",
    "POST /v1/messages HTTP/1.0\r\nhost: 127.0.0.1\r\ncontent-length: 0\r\nanthropic-version: 2023-06-01\r\n\r\n",
]
for i, h in enumerate(heads):
    put("local_api_head", f"head{i}.txt", h)

# Chat exports: the mapping form and the message-list form.
mapping = [{"title": "Trip", "mapping": {
    "a": {"id": "a", "parent": None, "children": ["b"], "message": None},
    "b": {"id": "b", "parent": "a", "children": ["c"], "message": {
        "author": {"role": "user"}, "content": {"content_type": "text", "parts": ["Plan a trip to Oslo"]},
        "create_time": 1700000000.5}},
    "c": {"id": "c", "parent": "b", "children": [], "message": {
        "author": {"role": "assistant"}, "content": {"content_type": "text", "parts": ["Sure"]}}}},
    "current_node": "c"}]
messages = [{"name": "Recipes", "chat_messages": [
    {"sender": "human", "text": "I am vegetarian", "content": [{"type": "text", "text": "I am vegetarian"}]},
    {"sender": "assistant", "text": "Noted"}]}]
put("chat_import", "mapping.json", json.dumps(mapping, indent=1))
put("chat_import", "messages.json", json.dumps(messages))
put("chat_import", "both.json", json.dumps(mapping + messages))


# What runs found, so each run replays it.
found = Path(__file__).resolve().parent / "found"
for group in sorted(p for p in found.iterdir() if p.is_dir()):
    targets = ("picture_header", "picture_decode", "engine_picture_decode") if group.name == "pictures" else (group.name,)
    for target in targets:
        for f in sorted(group.iterdir()):
            put(target, f"found-{f.name}", f.read_bytes())
