#include "images/mark.h"

#include <array>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <zlib.h>

#include "core_error.h"
#include "formats/decoders.h"
#include "json.h"
#include "utf8.h"

namespace tolvar::images::mark {

namespace {

constexpr std::array<std::uint8_t, 8> signature{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::string_view payload_magic{"TOLVAR1\0", 8};
constexpr std::string_view manifest_keyword = "c2pa.manifest";
constexpr std::size_t payload_header = 12;

MarkError unsupported() { return MarkError{MarkError::Unsupported{}}; }
MarkError failed(std::string text) { return MarkError{MarkError::Failed{std::move(text)}}; }

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

struct Layout {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t stride = 0;  // one filter byte plus the row's pixel bytes
    std::size_t size = 0;    // stride × height
};

std::optional<Layout> layout_of(const std::vector<Chunk>& chunks) {
    for (const auto& chunk : chunks) {
        if (chunk.type != "IHDR") continue;
        const auto& d = chunk.data;
        if (d.size() < 13) return std::nullopt;
        Layout layout;
        layout.width = be32(d.data());
        layout.height = be32(d.data() + 4);
        if (layout.width == 0 || layout.height == 0) return std::nullopt;
        // The scanlines are inflated whole, and a megabyte of zlib stream
        // inflates to a gigabyte: past the app's picture bound none is read.
        if (std::uint64_t{layout.width} * layout.height > formats::picture_pixel_budget) return std::nullopt;
        // 16-bit samples, palettes, grey and Adam7 rows lay their bytes out
        // otherwise; the bit walk would land in the wrong places.
        if (d[8] != 8 || d[12] != 0) return std::nullopt;
        std::size_t per_pixel = 0;
        if (d[9] == 2) per_pixel = 3;
        else if (d[9] == 6) per_pixel = 4;
        else return std::nullopt;
        constexpr auto most = std::numeric_limits<std::size_t>::max();
        if (layout.width > (most - 1) / per_pixel) return std::nullopt;
        layout.stride = std::size_t{layout.width} * per_pixel + 1;
        if (layout.stride > most / layout.height) return std::nullopt;
        layout.size = layout.stride * layout.height;
        return layout;
    }
    return std::nullopt;
}

std::vector<std::uint8_t> idat_data(const std::vector<Chunk>& chunks) {
    std::vector<std::uint8_t> all;
    for (const auto& chunk : chunks)
        if (chunk.type == "IDAT") all.insert(all.end(), chunk.data.begin(), chunk.data.end());
    return all;
}

// Inflates at most `limit` bytes: a picture's scanlines never need more, so
// a stream that would grow past them is cut there instead of filling memory.
std::optional<std::vector<std::uint8_t>> inflate_limited(std::span<const std::uint8_t> in, std::size_t limit) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return std::nullopt;
    std::vector<std::uint8_t> out;
    z.next_in = const_cast<Bytef*>(in.data());
    std::size_t fed = 0;
    int rc = Z_OK;
    while (out.size() < limit) {
        if (z.avail_in == 0 && fed < in.size()) {
            const std::size_t take = std::min<std::size_t>(in.size() - fed, 1u << 30);
            z.next_in = const_cast<Bytef*>(in.data() + fed);
            z.avail_in = static_cast<uInt>(take);
            fed += take;
        }
        const std::size_t before = out.size();
        const std::size_t room = std::min<std::size_t>({limit - before, std::max<std::size_t>(before, 1u << 16), 1u << 30});
        out.resize(before + room);
        z.next_out = out.data() + before;
        z.avail_out = static_cast<uInt>(room);
        rc = inflate(&z, Z_NO_FLUSH);
        out.resize(before + room - z.avail_out);
        if (rc == Z_STREAM_END) break;
        if (rc == Z_BUF_ERROR && z.avail_in == 0 && fed == in.size()) break;  // the stream was cut short
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            inflateEnd(&z);
            return std::nullopt;
        }
    }
    inflateEnd(&z);
    // A stream that ends early is still a damaged stream.
    if (rc != Z_STREAM_END && out.size() < limit) return std::nullopt;
    return out;
}

std::optional<std::vector<std::uint8_t>> deflate_level6(std::span<const std::uint8_t> in) {
    uLongf size = compressBound(static_cast<uLong>(in.size()));
    std::vector<std::uint8_t> out(size);
    if (compress2(out.data(), &size, in.data(), static_cast<uLong>(in.size()), 6) != Z_OK) return std::nullopt;
    out.resize(size);
    return out;
}

// The byte indexes the payload bits go to: every scanline byte but the
// filter bytes, in order.
class BitWalk {
public:
    BitWalk(std::vector<std::uint8_t>& bytes, std::size_t stride) : bytes_(bytes), stride_(stride) {}

    bool put(std::span<const std::uint8_t> payload) {
        for (std::uint8_t byte : payload)
            for (int bit = 7; bit >= 0; --bit) {
                auto at = next();
                if (!at) return false;
                bytes_[*at] = static_cast<std::uint8_t>((bytes_[*at] & 0xFE) | ((byte >> bit) & 1));
            }
        return true;
    }

    std::optional<std::uint8_t> get() {
        std::uint8_t byte = 0;
        for (int bit = 0; bit < 8; ++bit) {
            auto at = next();
            if (!at) return std::nullopt;
            byte = static_cast<std::uint8_t>((byte << 1) | (bytes_[*at] & 1));
        }
        return byte;
    }

private:
    std::optional<std::size_t> next() {
        if (index_ % stride_ == 0) ++index_;
        if (index_ >= bytes_.size()) return std::nullopt;
        return index_++;
    }

    std::vector<std::uint8_t>& bytes_;
    std::size_t stride_;
    std::size_t index_ = 0;
};

// The keyword of a tEXt chunk; none without a zero byte or when not UTF-8.
std::optional<std::string_view> text_keyword(const Chunk& chunk) {
    const auto* begin = reinterpret_cast<const char*>(chunk.data.data());
    const std::string_view data(begin, chunk.data.size());
    const std::size_t zero = data.find('\0');
    if (zero == std::string_view::npos) return std::nullopt;
    const std::string_view keyword = data.substr(0, zero);
    if (!utf8::is_valid(keyword)) return std::nullopt;
    return keyword;
}

bool is_manifest_chunk(const Chunk& chunk) {
    if (chunk.type != "tEXt") return false;
    auto keyword = text_keyword(chunk);
    return keyword && *keyword == manifest_keyword;
}

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    std::size_t at = 0;
    while (at < text.size()) {
        const char32_t c = utf8::next_lossy(text, at);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            default: break;
        }
        if (c < 0x20 || (c > 0x7E && c <= 0xFFFF)) {
            out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(c));
        } else if (c > 0xFFFF) {
            const std::uint32_t v = static_cast<std::uint32_t>(c) - 0x10000;
            out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

}  // namespace

std::string MarkError::message() const {
    if (is<Unsupported>()) return "the picture is not a PNG that can be marked";
    if (is<TooSmall>()) return "the picture is too small to carry the mark";
    return std::get<Failed>(kind).text;
}

// A chunk's CRC covers its type and its data, as zlib computes it.
std::uint32_t crc32(std::string_view type, std::span<const std::uint8_t> data) {
    uLong c = ::crc32(0L, Z_NULL, 0);
    c = ::crc32(c, reinterpret_cast<const Bytef*>(type.data()), static_cast<uInt>(type.size()));
    // zlib answers a null buffer with the initial value, not the running
    // one, and an empty chunk's vector (IEND's) may hold no buffer at all.
    if (!data.empty()) c = ::crc32(c, data.data(), static_cast<uInt>(data.size()));
    return static_cast<std::uint32_t>(c);
}

std::expected<std::vector<Chunk>, MarkError> parse_chunks(std::span<const std::uint8_t> png) {
    if (png.size() < 20 || !std::equal(signature.begin(), signature.end(), png.begin())) return std::unexpected(unsupported());
    std::vector<Chunk> chunks;
    std::size_t at = 8;
    while (png.size() - at >= 12) {
        const std::uint32_t length = be32(png.data() + at);
        if (length > png.size() - at - 12) return std::unexpected(unsupported());
        Chunk chunk;
        chunk.type.assign(reinterpret_cast<const char*>(png.data() + at + 4), 4);
        chunk.data.assign(png.begin() + static_cast<std::ptrdiff_t>(at + 8),
                          png.begin() + static_cast<std::ptrdiff_t>(at + 8 + length));
        if (crc32(chunk.type, chunk.data) != be32(png.data() + at + 8 + length)) return std::unexpected(unsupported());
        at += 12 + std::size_t{length};
        const bool end = chunk.type == "IEND";
        chunks.push_back(std::move(chunk));
        if (end) break;
    }
    return chunks;
}

std::vector<std::uint8_t> write_png(const std::vector<Chunk>& chunks) {
    std::size_t total = signature.size();
    for (const auto& c : chunks) total += 12 + c.data.size();
    std::vector<std::uint8_t> out;
    out.reserve(total);
    out.insert(out.end(), signature.begin(), signature.end());
    for (const auto& c : chunks) {
        put_be32(out, static_cast<std::uint32_t>(c.data.size()));
        out.insert(out.end(), c.type.begin(), c.type.end());
        out.insert(out.end(), c.data.begin(), c.data.end());
        put_be32(out, crc32(c.type, c.data));
    }
    return out;
}

std::string manifest_for(std::string_view label) {
    std::string out = R"({"actions":[{"action":"c2pa.created"}],"claim_generator":"Tolvar","format":"tolvar-c2pa-1",)"
                      R"("invisible_mark":"lsb-v1","label":)";
    append_json_string(out, label);
    out += R"(,"made_in":"Tolvar"})";
    return out;
}

std::expected<std::vector<std::uint8_t>, MarkError> mark_png(std::span<const std::uint8_t> png, std::string_view label) {
    auto chunks = TRY(parse_chunks(png));
    const auto layout = layout_of(chunks);
    if (!layout) return std::unexpected(unsupported());
    const auto compressed = idat_data(chunks);
    if (compressed.empty()) return std::unexpected(unsupported());
    auto scanlines = inflate_limited(compressed, layout->size);
    if (!scanlines) return std::unexpected(failed("the picture data could not be read"));
    if (scanlines->size() < layout->size) return std::unexpected(unsupported());
    if (label.size() > max_label_bytes) return std::unexpected(failed("the label is longer than 64 bytes"));

    std::vector<std::uint8_t> payload(payload_magic.begin(), payload_magic.end());
    put_be32(payload, static_cast<std::uint32_t>(label.size()));
    payload.insert(payload.end(), label.begin(), label.end());
    if (!BitWalk(*scanlines, layout->stride).put(payload)) return std::unexpected(MarkError{MarkError::TooSmall{}});

    const std::string manifest = manifest_for(label);
    auto deflated = deflate_level6(*scanlines);
    if (!deflated) return std::unexpected(failed("the picture data could not be written"));

    std::size_t first_idat = chunks.size();
    std::size_t last_idat = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i)
        if (chunks[i].type == "IDAT") {
            first_idat = std::min(first_idat, i);
            last_idat = i;
        }
    Chunk manifest_chunk{"tEXt", {}};
    manifest_chunk.data.assign(manifest_keyword.begin(), manifest_keyword.end());
    manifest_chunk.data.push_back(0);
    manifest_chunk.data.insert(manifest_chunk.data.end(), manifest.begin(), manifest.end());

    std::vector<Chunk> out;
    for (std::size_t i = 0; i < first_idat; ++i)
        if (!is_manifest_chunk(chunks[i])) out.push_back(std::move(chunks[i]));
    out.push_back(Chunk{"IDAT", std::move(*deflated)});
    out.push_back(std::move(manifest_chunk));
    for (std::size_t i = last_idat + 1; i < chunks.size(); ++i)
        if (!is_manifest_chunk(chunks[i])) out.push_back(std::move(chunks[i]));
    return write_png(out);
}

std::optional<MarkInfo> read_mark(std::span<const std::uint8_t> png) {
    auto chunks = parse_chunks(png);
    if (!chunks) return std::nullopt;
    const Chunk* found = nullptr;
    for (const auto& chunk : *chunks) {
        if (chunk.type != "tEXt" || chunk.data.empty()) continue;
        const auto* begin = reinterpret_cast<const char*>(chunk.data.data());
        const std::string_view data(begin, chunk.data.size());
        const std::string_view keyword = data.substr(0, data.find('\0'));
        if (utf8::is_valid(keyword) && keyword == manifest_keyword) {
            found = &chunk;
            break;
        }
    }
    if (!found) return std::nullopt;
    const std::string_view data(reinterpret_cast<const char*>(found->data.data()), found->data.size());
    const std::size_t zero = data.find('\0');
    if (zero == std::string_view::npos) return std::nullopt;
    const std::string_view text = data.substr(zero + 1);
    if (!utf8::is_valid(text)) return std::nullopt;
    auto manifest = json::parse(text);
    if (!manifest || !manifest->is_object()) return std::nullopt;
    const auto is_string = [&](const char* key, std::optional<std::string_view> want) {
        auto it = manifest->find(key);
        if (it == manifest->end() || !it->is_string()) return false;
        return !want || it->get_ref<const std::string&>() == *want;
    };
    if (!is_string("made_in", "Tolvar") || !is_string("invisible_mark", "lsb-v1") || !is_string("label", std::nullopt))
        return std::nullopt;
    const std::string label = (*manifest)["label"].get<std::string>();

    const auto layout = layout_of(*chunks);
    if (!layout) return std::nullopt;
    const auto compressed = idat_data(*chunks);
    if (compressed.empty()) return std::nullopt;
    auto scanlines = inflate_limited(compressed, layout->size);
    if (!scanlines) return std::nullopt;

    BitWalk walk(*scanlines, layout->stride);
    std::vector<std::uint8_t> payload;
    std::size_t want = payload_header;
    while (payload.size() < want) {
        auto byte = walk.get();
        if (!byte) return std::nullopt;
        payload.push_back(*byte);
        if (payload.size() == payload_magic.size() &&
            !std::equal(payload_magic.begin(), payload_magic.end(), payload.begin()))
            return std::nullopt;
        if (payload.size() == payload_header) {
            const std::uint32_t length = be32(payload.data() + 8);
            if (length > max_label_bytes) return std::nullopt;
            want = payload_header + length;
        }
    }
    const std::string_view hidden(reinterpret_cast<const char*>(payload.data() + payload_header), want - payload_header);
    if (!utf8::is_valid(hidden) || hidden != label) return std::nullopt;
    return MarkInfo{label, std::string(text)};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> dimensions(std::span<const std::uint8_t> png) {
    auto chunks = parse_chunks(png);
    if (!chunks) return std::nullopt;
    for (const auto& chunk : *chunks) {
        if (chunk.type != "IHDR") continue;
        if (chunk.data.size() < 8) return std::nullopt;
        const std::uint32_t width = be32(chunk.data.data());
        const std::uint32_t height = be32(chunk.data.data() + 4);
        if (width == 0 || height == 0) return std::nullopt;
        return std::pair{width, height};
    }
    return std::nullopt;
}

std::vector<std::uint8_t> grey_png(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> grey) {
    std::vector<std::uint8_t> header;
    put_be32(header, width);
    put_be32(header, height);
    header.insert(header.end(), {8, 0, 0, 0, 0});
    std::vector<std::uint8_t> rows;
    rows.reserve((std::size_t{width} + 1) * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        rows.push_back(0);
        const std::size_t from = std::size_t{y} * width;
        for (std::uint32_t x = 0; x < width; ++x) rows.push_back(from + x < grey.size() ? grey[from + x] : 0);
    }
    auto deflated = deflate_level6(rows);
    return write_png({Chunk{"IHDR", std::move(header)}, Chunk{"IDAT", deflated.value_or(std::vector<std::uint8_t>{})},
                      Chunk{"IEND", {}}});
}

}  // namespace tolvar::images::mark
