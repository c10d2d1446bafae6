// The sync protocol's messages: fourteen kinds of frame, each one JSON
// object tagged by its member "t", behind the link's 4-byte length.
//
// One rule: nothing leaves or enters without `check`. The writer puts "t"
// first, then the record's members in their declared order, maps in
// ascending byte order, and only null, whole numbers and strings as values;
// the reader takes members in any order and skips unknown ones, but refuses
// a record member given twice (inside a map the last value wins), a float
// where an integer belongs, and any "t" it does not know.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace tolvar::link::sync_wire {

inline constexpr std::size_t max_body = 1'048'576;
inline constexpr std::size_t max_addrs = 6;
inline constexpr std::uint32_t max_limit_rows = 1000;
inline constexpr std::size_t max_batch_rows = 1000;
inline constexpr std::size_t max_rows_json = 786'432;
inline constexpr std::uint32_t max_parts = 16;
inline constexpr std::size_t max_part_data = 699'048;
inline constexpr std::size_t max_known_removed = 32;
// The most refused rows one ack names, each reason cut to its bound; the
// count says how many there were in all.
inline constexpr std::size_t max_refused_rows = 200;
inline constexpr std::size_t max_refusal_reason = 1024;

enum class SyncRole : std::uint8_t { client, server };
enum class Relationship : std::uint8_t { own, guest };

struct RemovedDevice {
    std::string device_id;
    std::uint64_t epoch = 0;
    std::optional<std::string> removed_by;
    friend bool operator==(const RemovedDevice&, const RemovedDevice&) = default;
};

struct Hello {
    std::uint8_t proto = 1;
    std::string device_id;
    std::uint64_t epoch = 1;
    std::string name;
    std::string kind;
    SyncRole role = SyncRole::client;
    std::vector<std::string> caps;
    std::int64_t now_ms = 0;
    std::uint32_t schema_rev = 1;
    std::string registry_hash;
    bool allow_sync = false;
    std::array<std::uint8_t, 16> session_nonce{};
    std::optional<std::string> person_proof;
    std::vector<std::string> addrs;
    std::uint64_t key_epoch = 0;
    std::vector<RemovedDevice> removed;
    std::vector<std::string> group_names;
    std::optional<std::int64_t> last_sync_any;
    Relationship relationship = Relationship::own;
    std::uint64_t my_max_seq = 0;
    std::uint64_t pulled_seq = 0;
    bool has_key = false;
    std::optional<std::string> key_id;
    bool want = false;

    // Both hold a person key of the same id.
    bool same_key(const Hello& other) const {
        return has_key && other.has_key && key_id && other.key_id && *key_id == *other.key_id;
    }
    friend bool operator==(const Hello&, const Hello&) = default;
};

// A record naming a row (a row of a page, a tomb's entry, a piece of a row)
// whose text is not Unicode: read past, so the rest of its frame applies and
// this row alone is refused. Named by its table and key, or by its place
// when the key itself is not Unicode. Never written.
struct UnreadableRow {
    std::string tbl;
    std::string pk;
    std::string reason;
    bool named_by_place = false;
    friend bool operator==(const UnreadableRow&, const UnreadableRow&) = default;
};

struct TombEntry {
    std::string tbl;
    std::string pk;
    std::string hlc;
    std::string dev;
    friend bool operator==(const TombEntry&, const TombEntry&) = default;
};

struct Tomb {
    std::vector<TombEntry> entries;
    std::vector<UnreadableRow> unreadable;
    friend bool operator==(const Tomb&, const Tomb&) = default;
};

struct Pull {
    std::uint64_t after = 0;
    std::optional<std::vector<std::string>> tables;
    std::optional<std::uint32_t> limit_rows;
    friend bool operator==(const Pull&, const Pull&) = default;
};

// What one column holds on the wire: null, a signed 64-bit integer or text.
using ColumnValue = std::variant<std::monostate, std::int64_t, std::string>;

struct Lane {
    std::string hlc;
    std::string dev;
    std::map<std::string, ColumnValue> cols;
    friend bool operator==(const Lane&, const Lane&) = default;
};

struct Stamp {
    std::string hlc;
    std::string dev;
    friend bool operator==(const Stamp&, const Stamp&) = default;
};

struct Row {
    std::string tbl;
    std::string pk;
    std::map<std::string, Lane> lanes;
    std::optional<Stamp> deleted;
    friend bool operator==(const Row&, const Row&) = default;
};

struct Batch {
    std::vector<Row> rows;
    std::uint64_t upto_seq = 0;
    bool more = false;
    std::vector<UnreadableRow> unreadable;
    friend bool operator==(const Batch&, const Batch&) = default;
};

struct RowPart {
    std::string tbl;
    std::string pk;
    std::uint32_t part = 0;
    std::uint32_t of = 1;
    std::string data;
    // Set when the piece was read past for its text; its data is then empty.
    std::optional<UnreadableRow> unreadable;
    friend bool operator==(const RowPart&, const RowPart&) = default;
};

// A row of the pulled batches that the pulling device would not write.
struct RefusedRow {
    std::string tbl;
    std::string pk;
    std::string reason;
    friend bool operator==(const RefusedRow&, const RefusedRow&) = default;
};

struct Ack {
    std::uint64_t pulled_seq = 0;
    // The rows of this pull that were refused, so the device that made them
    // can tell its person; `refused_count` counts those the list leaves out.
    std::vector<RefusedRow> refused;
    std::uint64_t refused_count = 0;
    friend bool operator==(const Ack&, const Ack&) = default;
};

struct TableDigest {
    std::uint64_t count = 0;
    std::string xor_text;  // the member "xor"
    friend bool operator==(const TableDigest&, const TableDigest&) = default;
};

struct Digest {
    std::map<std::string, TableDigest> tables;
    friend bool operator==(const Digest&, const Digest&) = default;
};

struct KeyOffer {
    std::string offer_id;
    std::string key_id;
    std::uint64_t epoch = 0;
    std::int64_t expires_ms = 0;
    std::string tag;
    friend bool operator==(const KeyOffer&, const KeyOffer&) = default;
};

struct KeyAccept {
    std::string offer_id;
    std::string tag;
    friend bool operator==(const KeyAccept&, const KeyAccept&) = default;
};

struct KeyDecline {
    std::string offer_id;
    friend bool operator==(const KeyDecline&, const KeyDecline&) = default;
};

struct KeyDeliver {
    std::string offer_id;
    std::string key_id;
    std::uint64_t epoch = 0;
    std::string sealed_key;
    std::string tag;
    friend bool operator==(const KeyDeliver&, const KeyDeliver&) = default;
};

struct KeyChange {
    std::uint64_t epoch = 0;
    std::string new_key_id;
    std::string sealed_key;
    std::vector<std::string> known_removed;
    std::string tag;
    std::optional<std::string> join_id;
    friend bool operator==(const KeyChange&, const KeyChange&) = default;
};

struct Bye {
    std::string reason;
    friend bool operator==(const Bye&, const Bye&) = default;
};

struct Refused {
    std::string reason;
    std::string message;
    friend bool operator==(const Refused&, const Refused&) = default;
};

// In the order of the variant below.
enum class Kind : std::uint8_t {
    hello, tomb, pull, batch, row_part, ack, digest,
    key_offer, key_accept, key_decline, key_deliver, key_change, bye, refused,
};
std::string_view name_of(Kind kind);

struct SyncFrame {
    using Records = std::variant<Hello, Tomb, Pull, Batch, RowPart, Ack, Digest, KeyOffer, KeyAccept, KeyDecline,
                                 KeyDeliver, KeyChange, Bye, Refused>;
    Records v;

    // Any one record is a frame of its kind.
    template <class T>
        requires(!std::is_same_v<std::decay_t<T>, SyncFrame> && std::is_constructible_v<Records, T>)
    SyncFrame(T record) : v(std::move(record)) {}

    Kind kind() const { return static_cast<Kind>(v.index()); }
    template <class T> bool is() const { return std::holds_alternative<T>(v); }
    template <class T> const T& as() const { return std::get<T>(v); }
    template <class T> T& as() { return std::get<T>(v); }
    friend bool operator==(const SyncFrame&, const SyncFrame&) = default;
};

struct FrameError {
    enum Variant : std::uint8_t { Truncated, NotSyncFrame, TooLarge, TooMany };
    Variant variant = NotSyncFrame;
    std::string what;        // TooLarge and TooMany
    std::uint64_t size = 0;  // the size in bytes, or the count
    std::uint64_t limit = 0;

    static FrameError truncated() { return {Truncated, {}, 0, 0}; }
    static FrameError not_sync_frame() { return {NotSyncFrame, {}, 0, 0}; }
    static FrameError too_large(std::string what, std::uint64_t size, std::uint64_t limit) {
        return {TooLarge, std::move(what), size, limit};
    }
    static FrameError too_many(std::string what, std::uint64_t count, std::uint64_t limit) {
        return {TooMany, std::move(what), count, limit};
    }
    std::string text() const;
    friend bool operator==(const FrameError&, const FrameError&) = default;
};

// The field limits; the first broken rule of the frame's kind.
std::optional<FrameError> check(const SyncFrame& frame);
// The 4-byte length and the body, ready for the stream.
std::expected<std::string, FrameError> encode(const SyncFrame& frame);
// Exactly one whole frame, length prefix included.
std::expected<SyncFrame, FrameError> decode(std::string_view bytes);

// One row as the encoder writes it inside a batch; none when a text in it
// is not UTF-8.
std::optional<std::string> row_json(const Row& row);
// Its length, counted without writing it.
std::optional<std::size_t> row_json_length(const Row& row);
// Why a row or a tomb's entry cannot be written, in the words the reader
// names one it reads past with: its first text that is not UTF-8. None when
// all of it is.
std::optional<std::string> text_not_unicode(const Row& row);
std::optional<std::string> text_not_unicode(const TombEntry& entry);
// One row read back from the text row_json made (pieces joined); the error
// is the row read past when its text is not Unicode, none when it is not one
// row at all.
std::expected<Row, std::optional<UnreadableRow>> row_from_json(std::string_view text);
// The bytes one entry takes inside a tomb's list.
std::size_t tomb_entry_length(const TombEntry& entry);
// The Hello without "t" and without "person_proof": what a person proof covers.
std::string hello_transcript_json(const Hello& hello);

}  // namespace tolvar::link::sync_wire
