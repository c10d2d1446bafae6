/*
 * Reads the header of a GGUF model file from a descriptor or path, checks it, and condenses it
 * into a summary that converts to and from JSON. Control runs from opening the file, through the
 * magic, version and counts, to the key and value entries, then the tensor table, whose check
 * needs the alignment found among those entries. One buffered reader and one running memory budget
 * are shared by all these steps, and the first failure ends the read. The summary is then drawn
 * from the finished entry map alone, and separate helpers recognise embedding models and take the
 * names of split files apart.
 */
#include "models/gguf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "core_error.h"
#include "regular_file.h"
#include "utf8.h"

namespace tolvar::models {

namespace {

using engine::IoErrorKind;

// The last field is 0 because these errors come from the file's content; errors of system calls
// are built with from_errno instead.
IoError invalid(std::string text) { return IoError{IoErrorKind::invalid_data, std::move(text), 0}; }
IoError too_long(std::uint64_t length) {
    return IoError{IoErrorKind::invalid_data, fmt::format("string length {} is unreasonably large", length), 0};
}
IoError end_of_file() { return IoError{IoErrorKind::unexpected_eof, "failed to fill whole buffer", 0}; }

// Reads through one 8 KiB buffer at a logical position; a skip only moves
// the position, so skipping never costs a system call of its own.
class Reader {
public:
    // The size is fixed at construction and every bound is tested against it, so bytes appended to
    // the file later are not accepted as part of it.
    Reader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

    // Relies on position_ never passing size_; otherwise the unsigned subtraction would wrap to a
    // huge value. Once any call has failed, the reader must not be used further.
    std::uint64_t left() const { return size_ - position_; }
    std::uint64_t position() const { return position_; }
    std::uint64_t size() const { return size_; }

    // Copies n bytes in pieces, refilling as often as needed, so a request may be larger than the
    // buffer. The whole length is tested first, so a request too long for the file copies nothing.
    IoResult<void> read(void* out, std::size_t n) {
        if (n > left()) return std::unexpected(end_of_file());
        auto* dest = static_cast<char*>(out);
        while (n > 0) {
            // The buffer holds the bytes from start_ up to start_ + filled_. A skip may have left
            // the position outside that window; at the start filled_ is 0, so the first read
            // always fills.
            if (position_ < start_ || position_ >= start_ + filled_) TRY(fill());
            const std::size_t at = static_cast<std::size_t>(position_ - start_);
            const std::size_t take = std::min(n, filled_ - at);
            std::memcpy(dest, buffer_ + at, take);
            dest += take;
            n -= take;
            position_ += take;
        }
        return {};
    }

    IoResult<void> skip(std::uint64_t n) {
        // Comparing n with the bytes left, not position_ + n with the size, keeps a huge n from
        // wrapping around and passing the test.
        if (n > left()) return std::unexpected(end_of_file());
        position_ += n;
        return {};
    }

    // Skips `count` strings (a vocabulary): lengths are decoded straight from
    // the buffer in a tight loop, so a token costs a few instructions.
    IoResult<void> skip_strings(std::uint64_t count) {
        std::uint64_t i = 0;
        while (i < count) {
            if (position_ >= start_ && position_ < start_ + filled_) {
                std::uint64_t at = position_ - start_;
                const std::uint64_t filled = filled_;
                const char* const data = buffer_;
                // Runs only while a whole 8-byte length lies in the buffer; the text itself may
                // end beyond it. With 8192 bytes filled, at 8180 and a length of 20, at becomes
                // 8208, and the next string's length is read by the slower path below.
                while (i < count && at + 8 <= filled) {
                    std::uint64_t length;
                    std::memcpy(&length, data + at, 8);
                    if constexpr (std::endian::native == std::endian::big) length = std::byteswap(length);
                    // Tested before the addition, so at grows by about 1 MiB at most per string
                    // and cannot wrap.
                    if (length > gguf_limits::max_string) [[unlikely]] return std::unexpected(too_long(length));
                    at += 8 + length;
                    ++i;
                }
                // The position is written back once per buffer, not once per string, so the test
                // against the file size also happens here. An error leaves the position past the
                // end, which is why the reader is then finished.
                position_ = start_ + at;
                if (position_ > size_) return std::unexpected(end_of_file());
                if (i == count) break;
                if (at + 8 <= filled_) continue;
            }
            // A length that straddles the buffer's end, or lies beyond it.
            const auto length = TRY(scalar<std::uint64_t>());
            if (length > gguf_limits::max_string) return std::unexpected(too_long(length));
            // Goes through skip, so a text reaching past the end of the file fails here as it does
            // in the fast loop.
            TRY(skip(length));
            ++i;
        }
        return {};
    }

    // Reads one little-endian number of T's width, whatever the byte order of the host. It serves
    // integers and floating-point types alike.
    template <class T>
    IoResult<T> scalar() {
        unsigned char bytes[sizeof(T)];
        TRY(read(bytes, sizeof(T)));
        std::uint64_t bits = 0;
        // The first byte is the lowest: bytes 0x20 0x01 give 0x20 | 0x01 << 8, which is 0x0120 or
        // 288.
        for (std::size_t i = 0; i < sizeof(T); ++i) bits |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
        T value;
        // A single byte needs no bit copy: 0xFF becomes 255 as an unsigned type and -1 as a signed
        // one.
        if constexpr (sizeof(T) == 1) {
            value = static_cast<T>(bits);
        } else {
            using U = std::conditional_t<sizeof(T) == 2, std::uint16_t, std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>;
            // Narrowing to an integer of exactly T's width first means the copy below takes the
            // right bytes on a big-endian host too, and a float receives its bit pattern instead
            // of a converted number.
            const U narrow = static_cast<U>(bits);
            std::memcpy(&value, &narrow, sizeof(T));
        }
        return value;
    }

private:
    // Loads the buffer from the current position. One call may bring fewer bytes than asked for;
    // read simply calls again when those run out.
    IoResult<void> fill() {
        start_ = position_;
        // Emptied before the call, so after a failed read the old bytes cannot be mistaken for
        // those at the new start_.
        filled_ = 0;
        for (;;) {
            // pread takes an explicit offset, so the descriptor's own file position is neither
            // used nor moved.
            const ssize_t got = ::pread(fd_, buffer_, sizeof buffer_, static_cast<off_t>(start_));
            // A signal that interrupts the call is not a failure; the same read is tried again.
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return std::unexpected(IoError::from_errno(errno));
            // Callers have already tested the length against size_, so getting nothing here means
            // the file became shorter after its size was taken.
            if (got == 0) return std::unexpected(end_of_file());
            filled_ = static_cast<std::size_t>(got);
            return {};
        }
    }

    int fd_;
    std::uint64_t size_;
    std::uint64_t position_ = 0;
    std::uint64_t start_ = 0;
    std::size_t filled_ = 0;
    char buffer_[gguf_limits::buffer_size];
};

// Bytes per element, indexed by value type number. Types 8 (string) and 9 (array) have no fixed
// width and hold 0; read_value deals with both before it looks here. The 13 entries match its
// refusal of numbers above 12.
constexpr std::size_t widths[13] = {1, 1, 2, 2, 4, 4, 4, 1, 0, 0, 8, 8, 8};

// Counts the memory the kept metadata costs over one whole file, so many moderate entries are
// limited as well as a single large one.
struct Budget {
    std::uint64_t kept = 0;
    IoResult<void> take(std::uint64_t bytes) {
        // The sum is kept even when it is refused: read_all later compares kept with the limit to
        // tell this failure from a fault in one entry. Callers pass at most about 1 MiB at a time,
        // so the sum cannot wrap.
        kept += bytes;
        if (kept > gguf_limits::max_kept_bytes) return std::unexpected(invalid("metadata is unreasonably large"));
        return {};
    }
};

IoResult<std::uint64_t> string_length(Reader& in) {
    const auto length = TRY(in.scalar<std::uint64_t>());
    if (length > gguf_limits::max_string) return std::unexpected(invalid(fmt::format("string length {} is unreasonably large", length)));
    // A length within the cap may still exceed the file; refusing it here means no string is
    // allocated for bytes that do not exist.
    if (length > in.left()) return std::unexpected(end_of_file());
    return length;
}

IoResult<std::string> read_string(Reader& in, Budget& budget) {
    const auto length = TRY(string_length(in));
    // Charged before the allocation, so a text over the budget is never allocated.
    TRY(budget.take(length));
    std::string text(static_cast<std::size_t>(length), '\0');
    TRY(in.read(text.data(), text.size()));
    // Keys and kept text values both pass through here, so every string in the finished metadata
    // is valid UTF-8. Skipped string arrays and tensor names are not tested.
    if (!utf8::is_valid(text)) return std::unexpected(invalid("stream did not contain valid UTF-8"));
    return text;
}

// Widens each stored type to one of four kinds, so later code need not care about the width in the
// file. The default branch is meant for type 12, a double; callers must have dealt with 8, 9 and
// numbers above 12 before calling.
IoResult<GgufScalar> read_scalar(Reader& in, std::uint32_t type) {
    switch (type) {
        case 0: return GgufUnsigned{TRY(in.scalar<std::uint8_t>())};
        case 1: return GgufSigned{TRY(in.scalar<std::int8_t>())};
        case 2: return GgufUnsigned{TRY(in.scalar<std::uint16_t>())};
        case 3: return GgufSigned{TRY(in.scalar<std::int16_t>())};
        case 4: return GgufUnsigned{TRY(in.scalar<std::uint32_t>())};
        case 5: return GgufSigned{TRY(in.scalar<std::int32_t>())};
        case 6: return GgufFloat{TRY(in.scalar<float>())};
        // Any byte other than 0 counts as true.
        case 7: return GgufBool{TRY(in.scalar<std::uint8_t>()) != 0};
        case 10: return GgufUnsigned{TRY(in.scalar<std::uint64_t>())};
        case 11: return GgufSigned{TRY(in.scalar<std::int64_t>())};
        default: return GgufFloat{TRY(in.scalar<double>())};
    }
}

// Moves a scalar from the small variant into the larger one; the two share their scalar types but
// are distinct, so the held value has to be unpacked and wrapped again.
GgufValue widen(GgufScalar scalar) {
    return std::visit([](auto v) -> GgufValue { return v; }, scalar);
}

// Expects a type of at most 12, which read_all has checked. On success the reader stands just
// after the value, even where only a count was kept, so the next entry can follow.
IoResult<GgufValue> read_value(Reader& in, std::uint32_t type, Budget& budget) {
    if (type == 8) return GgufText{TRY(read_string(in, budget))};
    if (type != 9) return widen(TRY(read_scalar(in, type)));
    const auto element_type = TRY(in.scalar<std::uint32_t>());
    // Must come before the widths lookup, which has no entry above 12.
    if (element_type > 12) return std::unexpected(invalid(fmt::format("unknown GGUF value type {}", element_type)));
    // The engine's library refuses a file holding one, so such a file would never load.
    if (element_type == 9) return std::unexpected(invalid("it holds an array of arrays, which the engine cannot read"));
    const auto count = TRY(in.scalar<std::uint64_t>());
    // Also keeps the products below small: 1,000,000 elements of 8 bytes are 8,000,000 bytes, far
    // from overflow.
    if (count > gguf_limits::max_array) return std::unexpected(invalid(fmt::format("array length {} is unreasonably large", count)));
    if (element_type == 8) {
        // Strings are never kept, even in a short array, so a string array always comes back as a
        // count and costs nothing from the budget.
        TRY(in.skip_strings(count));
        return GgufArrayLength{count};
    }
    const std::size_t width = widths[element_type];
    // An array of 1,024 elements is kept and one of 1,025 is skipped; with 4-byte elements that
    // skip covers 4,100 bytes.
    if (count > gguf_limits::max_kept_elements) {
        TRY(in.skip(count * width));
        return GgufArrayLength{count};
    }
    if (count * width > in.left()) return std::unexpected(end_of_file());
    // Charges what the elements take in memory, not in the file: a one-byte number still occupies
    // a whole GgufScalar.
    TRY(budget.take(count * sizeof(GgufScalar)));
    GgufArray array;
    array.elements.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) array.elements.push_back(TRY(read_scalar(in, element_type)));
    return array;
}

// Elements per block and bytes per block of each tensor type the engine's
// library reads (its own figures, type by type); 0 marks a number it no
// longer knows.
struct TensorType { std::uint32_t block; std::uint32_t bytes; };
// Indexed by the type number in a tensor record, so the order of the rows matters. A pair such as
// {32, 18} means 32 elements packed into 18 bytes, so a row of 64 takes 36 bytes.
constexpr TensorType tensor_types[] = {
    {1, 4},     {1, 2},     {32, 18},   {32, 20},   {0, 0},     {0, 0},    {32, 22},   {32, 24},  // f32 … q5_1
    {32, 34},   {32, 36},   {256, 84},  {256, 110}, {256, 144}, {256, 176}, {256, 210}, {256, 292},  // q8_0 … q8_k
    {256, 66},  {256, 74},  {256, 98},  {256, 50},  {32, 18},   {256, 110}, {256, 82},  {256, 136},  // iq2_xxs … iq4_xs
    {1, 1},     {1, 2},     {1, 4},     {1, 8},     {1, 8},     {256, 56},  {1, 2},  // i8 … bf16
    {0, 0},     {0, 0},     {0, 0},     {256, 54},  {256, 66},  {0, 0},     {0, 0},     {0, 0},  // tq1_0, tq2_0
    {32, 17},   {64, 36},   {128, 18},  // mxfp4 and the two after it
};

// The tensor table after the metadata: every record readable, every tensor's
// data inside the file. A header may claim any count, so the count is first
// held against the bytes its records would need.
IoResult<void> check_tensors(Reader& in, const GgufMetadata& m) {
    // The sum is 33 bytes: name length, one name byte, dimension count, one extent, type and
    // offset. With 330 bytes left, at most 10 tensors can be claimed.
    constexpr std::uint64_t least_record = 8 + 1 + 4 + 8 + 4 + 8;  // name, one dimension, type, offset
    // Dividing the bytes left avoids multiplying an unchecked count, which could overflow.
    if (m.tensor_count > gguf_limits::max_tensors || m.tensor_count > in.left() / least_record) {
        return std::unexpected(invalid(fmt::format("tensor count {} is more than the file can hold", m.tensor_count)));
    }
    // 32 applies when the file does not name an alignment; a value that is present but unusable is
    // refused, not replaced by this one.
    std::uint64_t alignment = 32;
    if (const auto* a = m.find("general.alignment")) {
        const auto value = count_of(*a);
        if (!value || *value == 0 || !std::has_single_bit(*value) || *value > 65'536) {
            return std::unexpected(invalid("general.alignment is not a power of two"));
        }
        alignment = *value;
    }
    // Where the data begins depends on where the table ends, so the ranges are collected first and
    // tested after the last record.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;  // offset, bytes
    spans.reserve(static_cast<std::size_t>(m.tensor_count));
    for (std::uint64_t index = 0; index < m.tensor_count; ++index) {
        auto fault = [&](std::string_view what) { return std::unexpected(invalid(fmt::format("tensor {}: {}", index, what))); };
        const auto name_length = TRY(in.scalar<std::uint64_t>());
        // The engine's library keeps a tensor's name in 64 bytes with its final zero.
        if (name_length == 0 || name_length >= gguf_limits::max_tensor_name) return fault("its name is not readable");
        // The name is only stepped over; messages identify a tensor by its index.
        TRY(in.skip(name_length));
        const auto dims = TRY(in.scalar<std::uint32_t>());
        if (dims == 0 || dims > 4) return fault(fmt::format("{} dimensions", dims));
        std::uint64_t elements = 1;
        std::uint64_t first = 0;
        for (std::uint32_t d = 0; d < dims; ++d) {
            const auto extent = TRY(in.scalar<std::uint64_t>());
            if (d == 0) first = extent;
            // The extents are multiplied with an overflow test, as a wrapped product could make a
            // huge tensor look small. Refusing 0 also keeps first and elements above 0.
            if (extent == 0 || extent > (1ull << 62) || __builtin_mul_overflow(elements, extent, &elements)) {
                return fault("its shape is not readable");
            }
        }
        const auto type = TRY(in.scalar<std::uint32_t>());
        if (type >= std::size(tensor_types) || tensor_types[type].block == 0) return fault(fmt::format("unknown tensor type {}", type));
        const auto [block, block_bytes] = tensor_types[type];
        // Blocks do not cross rows, so the first extent must be a multiple of the block: 4096 fits
        // blocks of 32, 100 leaves 4 over and is refused. It also makes the division below exact.
        if (first % block != 0) return fault("its rows do not fill whole blocks");
        std::uint64_t bytes = 0;
        // For a 4096 by 2 tensor of type {32, 18}, 8192 / 32 gives 256 blocks, and 256 * 18 gives
        // 4608 bytes.
        if (__builtin_mul_overflow(elements / block, std::uint64_t{block_bytes}, &bytes)) return fault("its size is not readable");
        const auto offset = TRY(in.scalar<std::uint64_t>());
        // Offsets count from the start of the data area, which is itself aligned, so an aligned
        // offset gives an aligned place in the file.
        if (offset % alignment != 0) return fault("its data is not aligned");
        spans.emplace_back(offset, bytes);
    }
    const std::uint64_t table_end = in.position();
    // Rounds the table's end up to the alignment: 1000 with 32 gives 1031 / 32 = 32, times 32 =
    // 1024. An end of exactly 1024 stays there.
    const std::uint64_t data_start = (table_end + alignment - 1) / alignment * alignment;
    for (std::size_t index = 0; index < spans.size(); ++index) {
        const auto [offset, bytes] = spans[index];
        std::uint64_t end = 0;
        // Both additions are tested for overflow before the comparison. Data ending exactly at the
        // file's end is accepted.
        if (__builtin_add_overflow(data_start, offset, &end) || __builtin_add_overflow(end, bytes, &end) || end > in.size()) {
            return std::unexpected(invalid(fmt::format("tensor {}: its data ends past the end of the file", index)));
        }
    }
    return {};
}

// Follows the order of the file from its first byte, so the reader must be fresh. The result is
// returned only if every entry and the tensor table pass; there is no partial result.
IoResult<GgufMetadata> read_all(Reader& in) {
    char magic[4];
    // Tested apart from the read so that an empty or very short file is reported as not being
    // GGUF, not as cut off.
    if (in.left() < 4) return std::unexpected(invalid("not a GGUF file"));
    TRY(in.read(magic, 4));
    if (std::memcmp(magic, "GGUF", 4) != 0) return std::unexpected(invalid("not a GGUF file"));
    GgufMetadata out;
    out.version = TRY(in.scalar<std::uint32_t>());
    if (out.version != 2 && out.version != 3) return std::unexpected(invalid(fmt::format("unsupported GGUF version {}", out.version)));
    out.tensor_count = TRY(in.scalar<std::uint64_t>());
    const auto entries = TRY(in.scalar<std::uint64_t>());
    if (entries > gguf_limits::max_entries) {
        return std::unexpected(invalid(fmt::format("metadata entry count {} is unreasonably large", entries)));
    }
    Budget budget;
    for (std::uint64_t index = 0; index < entries; ++index) {
        auto key = read_string(in, budget);
        if (!key && budget.kept > gguf_limits::max_kept_bytes) return std::unexpected(key.error());
        if (!key) {
            auto e = key.error();
            // Only the text is extended with the entry's index; the error's kind and system code
            // stay as they were.
            e.text = fmt::format("failed to read key of entry {}: {}", index, e.text);
            return std::unexpected(e);
        }
        const auto type = TRY(in.scalar<std::uint32_t>());
        // read_value and read_scalar rely on this test, since an unknown number would otherwise be
        // read as a double.
        if (type > 12) return std::unexpected(invalid(fmt::format("unknown GGUF value type {}", type)));
        auto value = read_value(in, type, budget);
        // The size cap is a limit of the whole file, not a fault of one entry.
        if (!value && budget.kept > gguf_limits::max_kept_bytes) return std::unexpected(value.error());
        if (!value) {
            auto e = value.error();
            e.text = fmt::format("failed to read entry {} ({}): {}", index, *key, e.text);
            return std::unexpected(e);
        }
        // Every entry costs its map node too, so many tiny entries count.
        TRY(budget.take(64));
        // A repeated key replaces the earlier value, but the budget spent on the earlier one is
        // not given back.
        out.entries.insert_or_assign(std::move(*key), std::move(*value));
    }
    // Has to follow the loop: only now does the reader stand at the tensor table, and only now can
    // general.alignment be looked up.
    TRY(check_tensors(in, out));
    return out;
}


}  // namespace

// The pointer leads into the map, so it is valid only while the metadata lives and the entry is
// not removed. A missing key gives null.
const GgufValue* GgufMetadata::find(std::string_view key) const {
    auto it = entries.find(std::string(key));
    return it == entries.end() ? nullptr : &it->second;
}

std::optional<std::uint64_t> count_of(const GgufValue& value) {
    if (auto u = std::get_if<GgufUnsigned>(&value)) return u->value;
    // The sign is tested before the cast, so -1 gives nothing instead of a huge count.
    if (auto s = std::get_if<GgufSigned>(&value); s && s->value >= 0) return static_cast<std::uint64_t>(s->value);
    return std::nullopt;
}

IoResult<GgufMetadata> read_gguf_metadata(int fd) {
    // Declared before anything can return, so the descriptor is closed on success and on every
    // error. The caller gives it up by calling and must not close it again.
    struct Closer { int fd; ~Closer() { ::close(fd); } } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(IoError::from_errno(errno));
    // A size of 0 or less becomes 0, which read_all then reports as not a GGUF file.
    const std::uint64_t size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    // The reader carries its whole buffer inside the object, so it goes on the heap instead of the
    // stack. It is destroyed before the descriptor it uses is closed.
    auto reader = std::make_unique<Reader>(fd, size);
    return read_all(*reader);
}

IoResult<GgufMetadata> read_gguf_metadata(const std::filesystem::path& path) {
    // Anything may sit at a model's name: a FIFO there must not hold a start.
    auto file = open_regular_file(path);
    if (!file) {
        // These two kinds pass on the system's error number; the other refusals concern what sits
        // at the path and carry 0.
        if (file.error().kind == NotRegularKind::missing || file.error().kind == NotRegularKind::unreadable)
            return std::unexpected(IoError{engine::IoErrorKind::os, describe(file.error()), file.error().os_error});
        return std::unexpected(IoError{engine::IoErrorKind::invalid_input, describe(file.error()), 0});
    }
    // The descriptor is released to the overload above, which then closes it.
    return read_gguf_metadata(file->release());
}

// Needs the architecture first, because most other keys begin with its name. The four required
// counts must be present and above 0; most other fields stay empty or take a fallback.
IoResult<GgufInfo> GgufInfo::from_metadata(const GgufMetadata& m) {
    const auto* arch_value = m.find("general.architecture");
    const auto* arch_text = arch_value ? std::get_if<GgufText>(arch_value) : nullptr;
    if (!arch_text) return std::unexpected(invalid("general.architecture is missing"));
    // The architecture names keys and, in the engine, files of its own: a
    // name outside the engine's own spelling cannot be one it knows.
    const std::string& claimed = arch_text->value;
    // The empty name needs its own test, since all_of is true for an empty range.
    if (claimed.empty() || claimed.size() > gguf_limits::max_architecture ||
        !std::all_of(claimed.begin(), claimed.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        })) {
        return std::unexpected(invalid("general.architecture is not the name of a model architecture"));
    }
    GgufInfo info;
    info.architecture = arch_text->value;
    const std::string& arch = info.architecture;
    auto count = [&](std::string_view key) -> std::optional<std::uint64_t> {
        const auto* v = m.find(key);
        return v ? count_of(*v) : std::nullopt;
    };
    // A missing key, a value that is not a count and a count of 0 all give the same error.
    // Refusing 0 for the head count also keeps the division further down from having a zero
    // divisor.
    auto required = [&](std::string_view key, std::uint64_t& out) -> IoResult<void> {
        auto value = count(fmt::format("{}.{}", arch, key));
        if (!value || *value == 0) return std::unexpected(invalid(fmt::format("{}.{} is missing", arch, key)));
        out = *value;
        return {};
    };
    TRY(required("context_length", info.context_length));
    TRY(required("block_count", info.block_count));
    TRY(required("embedding_length", info.embedding_length));
    TRY(required("attention.head_count", info.head_count));

    // Takes one of three forms: absent, which means the same as head_count; a single number; or an
    // array, of which the largest usable element counts, so 0, 8, 4 gives 8. An array too long to
    // be kept has only its length and ends in the error below.
    const auto* kv = m.find(fmt::format("{}.attention.head_count_kv", arch));
    std::optional<std::uint64_t> head_count_kv;
    if (!kv) {
        head_count_kv = info.head_count;
    } else if (auto direct = count_of(*kv)) {
        head_count_kv = direct;
    } else if (auto array = std::get_if<GgufArray>(kv)) {
        for (const auto& element : array->elements) {
            auto value = std::visit([](auto e) { return count_of(GgufValue{e}); }, element);
            if (value && (!head_count_kv || *value > *head_count_kv)) head_count_kv = value;
        }
    }
    if (!head_count_kv || *head_count_kv == 0) return std::unexpected(invalid("attention.head_count_kv is unreadable"));
    info.head_count_kv = *head_count_kv;

    // Used for each of the two lengths the file does not give as a count: an embedding length of
    // 4096 with 32 heads gives 128.
    const std::uint64_t quotient = info.embedding_length / info.head_count;
    info.key_length = count(fmt::format("{}.attention.key_length", arch)).value_or(quotient);
    info.value_length = count(fmt::format("{}.attention.value_length", arch)).value_or(quotient);

    info.vocab_size = count(fmt::format("{}.vocab_size", arch));
    // Without an explicit size, the number of tokens stands in. A string array arrives as a
    // GgufArrayLength, so its count is known although its texts were skipped.
    if (!info.vocab_size) {
        if (const auto* tokens = m.find("tokenizer.ggml.tokens")) {
            if (auto l = std::get_if<GgufArrayLength>(tokens)) info.vocab_size = l->count;
            else if (auto a = std::get_if<GgufArray>(tokens)) info.vocab_size = a->elements.size();
        }
    }
    auto text = [&](std::string_view key) -> std::optional<std::string> {
        const auto* v = m.find(key);
        const auto* t = v ? std::get_if<GgufText>(v) : nullptr;
        return t ? std::optional(t->value) : std::nullopt;
    };
    info.name = text("general.name");
    // An overlong name fails the whole summary; it is not shortened.
    if (info.name && info.name->size() > gguf_limits::max_name) {
        return std::unexpected(invalid(fmt::format("general.name is longer than {} bytes", gguf_limits::max_name)));
    }
    info.size_label = text("general.size_label");
    info.parameter_count = count("general.parameter_count");
    // A window of 0 is treated like a missing one, so the field is either empty or above 0.
    if (auto window = count(fmt::format("{}.attention.sliding_window", arch)); window && *window != 0) info.sliding_window = window;
    const std::string experts = fmt::format("{}.expert_count", arch);
    const std::string used = fmt::format("{}.expert_used_count", arch);
    info.expert_count = count(experts);
    info.expert_used_count = count(used);
    // Tests presence, not value: a key whose value is not a count leaves its field empty but still
    // sets this flag.
    info.expert_keys_present = m.find(experts) || m.find(used);
    return info;
}

IoResult<GgufInfo> read_gguf_info(const std::filesystem::path& path) {
    auto metadata = TRY(read_gguf_metadata(path));
    return GgufInfo::from_metadata(metadata);
}

bool is_encoder_architecture(std::string_view architecture) {
    static constexpr std::string_view encoders[] = {
        "bert",         "nomic-bert", "nomic-bert-moe", "jina-bert-v2", "jina-bert-v3",
        "neo-bert",     "modern-bert", "eurobert",      "t5encoder",    "gemma-embedding",
    };
    return std::ranges::find(encoders, architecture) != std::end(encoders);
}

// Decides by architecture first and by pooling second. A file without a readable architecture, or
// with a pooling value that is not a count, is not taken for an embedding model.
bool is_embedding_model(const GgufMetadata& metadata) {
    const auto* arch = metadata.find("general.architecture");
    const auto* name = arch ? std::get_if<GgufText>(arch) : nullptr;
    if (!name) return false;
    if (is_encoder_architecture(name->value)) return true;
    // 0 is "none": token states stay as they are, as a chat model's do.
    const auto* pooling = metadata.find(fmt::format("{}.pooling_type", name->value));
    const auto type = pooling ? count_of(*pooling) : std::nullopt;
    return type && *type != 0;
}

// Writes every key each time, with null for an empty optional. The key names must match those in
// read_gguf_info_json, or a written record will not read back.
json::Value to_json(const GgufInfo& i) {
    auto opt = [](const auto& o) { return o ? json::Value(*o) : json::Value(nullptr); };
    json::Value v = json::Value::object();
    v["architecture"] = i.architecture;
    v["name"] = opt(i.name);
    v["size_label"] = opt(i.size_label);
    v["parameter_count"] = opt(i.parameter_count);
    v["context_length"] = i.context_length;
    v["block_count"] = i.block_count;
    v["embedding_length"] = i.embedding_length;
    v["head_count"] = i.head_count;
    v["head_count_kv"] = i.head_count_kv;
    v["key_length"] = i.key_length;
    v["value_length"] = i.value_length;
    v["vocab_size"] = opt(i.vocab_size);
    v["sliding_window"] = opt(i.sliding_window);
    v["expert_count"] = opt(i.expert_count);
    v["expert_used_count"] = opt(i.expert_used_count);
    v["expert_keys_present"] = i.expert_keys_present;
    return v;
}

// Rebuilds the record from its JSON form and stops at the first field that fails. The checks of
// from_metadata, such as counts above 0, are not repeated here.
json::Parsed<GgufInfo> read_gguf_info_json(const json::Value& v) {
    if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct GgufInfo"));
    GgufInfo i;
    i.architecture = TRY(json::required_string(v, "architecture"));
    i.name = TRY(json::optional_string(v, "name"));
    i.size_label = TRY(json::optional_string(v, "size_label"));
    i.parameter_count = TRY(json::optional_u64(v, "parameter_count"));
    i.context_length = TRY(json::required_u64(v, "context_length"));
    i.block_count = TRY(json::required_u64(v, "block_count"));
    i.embedding_length = TRY(json::required_u64(v, "embedding_length"));
    i.head_count = TRY(json::required_u64(v, "head_count"));
    i.head_count_kv = TRY(json::required_u64(v, "head_count_kv"));
    i.key_length = TRY(json::required_u64(v, "key_length"));
    i.value_length = TRY(json::required_u64(v, "value_length"));
    i.vocab_size = TRY(json::optional_u64(v, "vocab_size"));
    i.sliding_window = TRY(json::optional_u64(v, "sliding_window"));
    i.expert_count = TRY(json::optional_u64(v, "expert_count"));
    i.expert_used_count = TRY(json::optional_u64(v, "expert_used_count"));
    // A record without this flag is read as false, where a missing required field is an error.
    i.expert_keys_present = TRY(json::optional_bool(v, "expert_keys_present")).value_or(false);
    return i;
}

namespace split {

namespace {
// Accepts the ending in all lower or all upper case; a mixed form such as .Gguf stays part of the
// name and so makes parse fail.
std::string_view without_ending(std::string_view name) {
    if (name.ends_with(".gguf") || name.ends_with(".GGUF")) name.remove_suffix(5);
    return name;
}
bool five_digits(std::string_view text) {
    return text.size() == 5 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}
// Expects digits only, so five_digits must have passed first; five digits give at most 99999,
// which fits easily.
std::uint32_t number(std::string_view digits) {
    std::uint32_t n = 0;
    for (char c : digits) n = n * 10 + static_cast<std::uint32_t>(c - '0');
    return n;
}
}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse(std::string_view file_name) {
    const std::string_view rest = without_ending(file_name);
    // The last three '-'-pieces: index, "of", count; anything left of them is the name.
    const auto dash2 = rest.rfind('-');
    if (dash2 == std::string_view::npos) return std::nullopt;
    const std::string_view count = rest.substr(dash2 + 1);
    // With dash2 at 0, dash2 - 1 would wrap, so the search gets npos explicitly and the next line
    // refuses the name.
    const auto dash1 = rest.rfind('-', dash2 == 0 ? std::string_view::npos : dash2 - 1);
    if (dash2 == 0 || dash1 == std::string_view::npos) return std::nullopt;
    if (rest.substr(dash1 + 1, dash2 - dash1 - 1) != "of") return std::nullopt;
    // No earlier dash means the index starts the file name, as in 00001-of-00002.gguf, which still
    // parses. A dash1 of 0 leaves an empty index, which five_digits refuses.
    const std::size_t index_start = dash1 == 0 ? std::string_view::npos : rest.rfind('-', dash1 - 1);
    const std::string_view index = index_start == std::string_view::npos ? rest.substr(0, dash1)
                                                                        : rest.substr(index_start + 1, dash1 - index_start - 1);
    if (!five_digits(index) || !five_digits(count)) return std::nullopt;
    const auto i = number(index), n = number(count);
    // Indexes start at 1 and end at the count, so 00000-of-00003 and 00004-of-00003 are both
    // refused.
    if (i < 1 || i > n) return std::nullopt;
    return std::pair{i, n};
}

std::optional<std::string> prefix(std::string_view file_name) {
    if (!parse(file_name)) return std::nullopt;
    const std::string_view rest = without_ending(file_name);
    // The tail -00002-of-00003 is 15 characters: three dashes, two groups of five digits and the
    // word of. A name that parses without the leading dash has only 14 and yields no prefix, while
    // exactly 15 yields an empty one.
    if (rest.size() < 15) return std::nullopt;
    return std::string(rest.substr(0, rest.size() - 15));
}

}  // namespace split
}  // namespace tolvar::models
