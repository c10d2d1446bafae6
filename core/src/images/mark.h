// The provenance mark of made pictures: a "c2pa.manifest" text chunk that
// says Tolvar made the picture, and the same label hidden in the lowest bit
// of the filtered scanline bytes. Pure computation on PNG bytes.
//
// One rule: a picture counts as marked only when both marks are there and
// name the same label; anything this code cannot read is Unsupported.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tolvar::images::mark {

struct Chunk {
    std::string type;  // the 4 bytes as stored
    std::vector<std::uint8_t> data;
};

struct MarkError {
    struct Unsupported {
        friend bool operator==(const Unsupported&, const Unsupported&) = default;
    };
    struct TooSmall {
        friend bool operator==(const TooSmall&, const TooSmall&) = default;
    };
    struct Failed {
        std::string text;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    std::variant<Unsupported, TooSmall, Failed> kind;

    template <class T>
    bool is() const { return std::holds_alternative<T>(kind); }
    std::string message() const;
    friend bool operator==(const MarkError&, const MarkError&) = default;
};

struct MarkInfo {
    std::string label;
    std::string manifest;
};

inline constexpr std::size_t max_label_bytes = 64;

std::expected<std::vector<std::uint8_t>, MarkError> mark_png(std::span<const std::uint8_t> png, std::string_view label);
std::optional<MarkInfo> read_mark(std::span<const std::uint8_t> png);
std::optional<std::pair<std::uint32_t, std::uint32_t>> dimensions(std::span<const std::uint8_t> png);
// `grey` holds width × height values, rows top to bottom.
std::vector<std::uint8_t> grey_png(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> grey);

// The pieces the functions above are made of, open for tests and tools.
std::uint32_t crc32(std::string_view type, std::span<const std::uint8_t> data);
std::expected<std::vector<Chunk>, MarkError> parse_chunks(std::span<const std::uint8_t> png);
std::string manifest_for(std::string_view label);
// The whole PNG from its chunks: the signature, then each chunk with its CRC.
std::vector<std::uint8_t> write_png(const std::vector<Chunk>& chunks);

}  // namespace tolvar::images::mark
