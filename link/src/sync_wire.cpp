/*
 * Turns sync frames into JSON bodies behind a four-byte length, and reads them back. encode runs
 * the count and range checks, has a BodyWriter put the record's members through one Writer, then
 * applies the byte limits and fills in the length. decode goes the other way: length first, then a
 * Decoder that finds the kind, reads the records straight out of the text, and hands the result to
 * the same check and byte limits. The Writer keeps failure in a flag that must be tested before
 * its output is used, while the Decoder passes false up through its callers. Text that is not
 * UTF-8 stops a frame from being written, but on reading it sets aside just the row, tomb or piece
 * that holds it, under a name and a reason. Single rows also have a JSON text of their own, and a
 * counting mode measures rows and tombs without building any text.
 */
#include "sync_wire.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <limits>

#include "json.h"
#include "json_scanner.h"
#include "sync/sqlite_store.h"
#include "utf8.h"

namespace tolvar::link::sync_wire {

namespace {

// The order must be that of Kind's values: name_of indexes this table with the kind, and the
// Decoder casts a found position back to a Kind. A name put in the wrong place would label frames
// as another kind.
constexpr std::array<std::string_view, 14> kind_names = {
    "hello",      "tomb",       "pull",        "batch",       "row_part",   "ack", "digest",
    "key_offer",  "key_accept", "key_decline", "key_deliver", "key_change", "bye", "refused",
};

// ---- Writing. Our own writer: no whitespace, only the escapes JSON needs,
// integers in plain decimal; a string that is not UTF-8 fails the frame.

class Writer {
public:
    // The three modes share one code path. write fails on text that is not UTF-8, lossy replaces
    // the bad bytes and goes on, and count adds up lengths without storing anything, so a counted
    // size equals the written one.
    enum Mode : std::uint8_t { write, lossy, count };
    explicit Writer(Mode mode = write) : mode_(mode) {
        // Counting never appends to the buffer, so it needs no allocation.
        if (mode_ != count) out_.reserve(128);
    }

    // In write and count mode a bad text is dropped whole and only the flag records it. What
    // follows is then no longer valid JSON, and its size is short, so a caller must look at ok()
    // before using either.
    void text(std::string_view t) {
        if (!utf8::is_valid(t)) {
            if (mode_ != lossy) {
                ok_ = false;
                return;
            }
            const auto clean = utf8::lossy(t);
            escaped(clean);
            return;
        }
        escaped(t);
    }
    template <class N>
        requires std::is_integral_v<N>
    void number(N n) {
        // The longest 64-bit integers take 20 characters, sign included, so 24 are enough and the
        // conversion cannot run out of room. Bytes of type uint8_t come out as numbers too, not as
        // characters.
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, n);
        put(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
    }
    void boolean(bool b) { put(b ? std::string_view("true") : std::string_view("false")); }
    void null() { put(std::string_view("null")); }
    void raw(char c) { put(c); }
    void raw(std::string_view s) { put(s); }

    // Members of one object: key() writes the comma when one is due.
    void open() {
        put('{');
        // Every open object has its own flag, so a nested object leaves the outer one's comma
        // state alone. In {"a":{"b":1},"c":2} the outer flag went false at "a", so "c" gets its
        // comma after the inner object closes.
        first_.push_back(true);
    }
    void close() {
        put('}');
        first_.pop_back();
    }
    void key(std::string_view name) {
        if (!first_.back()) put(',');
        first_.back() = false;
        // Lane, column and table names come from stored data, so a name is checked as a value is.
        // The bytes still go out here, but the flag voids the whole output.
        if (mode_ != lossy && !utf8::is_valid(name)) ok_ = false;
        escaped(name);
        put(':');
    }
    // Arrays take their commas from the index, not from the object flags. The callback must write
    // exactly one value for its item.
    template <class T, class F>
    void list(const std::vector<T>& items, F write) {
        put('[');
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i) put(',');
            write(items[i]);
        }
        put(']');
    }
    void texts(const std::vector<std::string>& items) {
        list(items, [&](const std::string& s) { text(s); });
    }

    // Turns false at the first bad text and never back, so one test after the last write covers
    // everything written before it.
    bool ok() const { return ok_; }
    // A reference, so that a finished caller can move the text out instead of copying it.
    std::string& out() { return out_; }
    // What was written, or counted.
    std::size_t size() const { return mode_ == count ? counted_ : out_.size(); }

private:
    // The two put functions are the sole places that touch the buffer or the counter. Output that
    // went round them would make counted and written sizes differ.
    void put(char c) {
        if (mode_ == count) ++counted_;
        else out_ += c;
    }
    void put(std::string_view s) {
        if (mode_ == count) counted_ += s.size();
        else out_ += s;
    }
    void escaped(std::string_view t) {
        put('"');
        std::size_t run = 0;
        for (std::size_t i = 0; i < t.size(); ++i) {
            const auto c = static_cast<unsigned char>(t[i]);
            if (c >= 0x20 && c != '"' && c != '\\') continue;
            put(t.substr(run, i - run));
            run = i + 1;
            switch (c) {
                case '"': put(std::string_view("\\\"")); break;
                case '\\': put(std::string_view("\\\\")); break;
                case '\b': put(std::string_view("\\b")); break;
                case '\t': put(std::string_view("\\t")); break;
                case '\n': put(std::string_view("\\n")); break;
                case '\f': put(std::string_view("\\f")); break;
                case '\r': put(std::string_view("\\r")); break;
                default: {
                    static constexpr char digits[] = "0123456789abcdef";
                    const char u[6] = {'\\', 'u', '0', '0', digits[c >> 4], digits[c & 15]};
                    put(std::string_view(u, 6));
                }
            }
        }
        put(t.substr(run));
        put('"');
    }

    std::string out_;
    // One entry for each object now open, true until its first member is written. key() reads the
    // last entry, so it may only be called between open() and close().
    std::vector<bool> first_;
    std::size_t counted_ = 0;
    bool ok_ = true;
    Mode mode_;
};

std::string_view role_name(SyncRole role) { return role == SyncRole::client ? "client" : "server"; }
std::string_view relationship_name(Relationship r) { return r == Relationship::own ? "own" : "guest"; }

// The Hello's members in their order; the transcript form leaves out the
// proof (and the caller leaves out "t").
void write_hello(Writer& w, const Hello& h, bool with_proof) {
    // The order of these calls is the order of the text, in the frame and in the transcript form
    // alike, so moving a line changes both.
    w.key("proto"), w.number(h.proto);
    w.key("device_id"), w.text(h.device_id);
    w.key("epoch"), w.number(h.epoch);
    w.key("name"), w.text(h.name);
    w.key("kind"), w.text(h.kind);
    w.key("role"), w.text(role_name(h.role));
    w.key("caps"), w.texts(h.caps);
    w.key("now_ms"), w.number(h.now_ms);
    w.key("schema_rev"), w.number(h.schema_rev);
    w.key("registry_hash"), w.text(h.registry_hash);
    w.key("allow_sync"), w.boolean(h.allow_sync);
    // The nonce travels as an array of decimal numbers, not as a string. The reader wants exactly
    // 16 of them, each from 0 to 255.
    w.key("session_nonce");
    w.raw('[');
    for (std::size_t i = 0; i < h.session_nonce.size(); ++i) {
        if (i) w.raw(',');
        w.number(h.session_nonce[i]);
    }
    w.raw(']');
    // An empty optional member is left out rather than written as null. The three treated so in a
    // Hello, this one, last_sync_any and key_id, are the ones the reader does not require.
    if (with_proof && h.person_proof) w.key("person_proof"), w.text(*h.person_proof);
    w.key("addrs"), w.texts(h.addrs);
    w.key("key_epoch"), w.number(h.key_epoch);
    w.key("removed");
    w.list(h.removed, [&](const RemovedDevice& d) {
        w.open();
        w.key("device_id"), w.text(d.device_id);
        w.key("epoch"), w.number(d.epoch);
        if (d.removed_by) w.key("removed_by"), w.text(*d.removed_by);
        w.close();
    });
    w.key("group_names"), w.texts(h.group_names);
    if (h.last_sync_any) w.key("last_sync_any"), w.number(*h.last_sync_any);
    w.key("relationship"), w.text(relationship_name(h.relationship));
    w.key("my_max_seq"), w.number(h.my_max_seq);
    w.key("pulled_seq"), w.number(h.pulled_seq);
    w.key("has_key"), w.boolean(h.has_key);
    if (h.key_id) w.key("key_id"), w.text(*h.key_id);
    w.key("want"), w.boolean(h.want);
}

// Lanes and columns are ordered maps, so the same row always gives the same text and the same
// length, whether it is written alone, inside a batch or merely counted.
void write_row(Writer& w, const Row& row) {
    w.open();
    w.key("tbl"), w.text(row.tbl);
    w.key("pk"), w.text(row.pk);
    w.key("lanes");
    w.open();
    for (const auto& [name, lane] : row.lanes) {
        w.key(name);
        w.open();
        w.key("hlc"), w.text(lane.hlc);
        w.key("dev"), w.text(lane.dev);
        w.key("cols");
        w.open();
        for (const auto& [column, value] : lane.cols) {
            w.key(column);
            // A column holds an integer, a text or nothing. Booleans and fractions need no case
            // here, because the reader has already turned them into integers and decimal text.
            if (auto* i = std::get_if<std::int64_t>(&value)) w.number(*i);
            else if (auto* s = std::get_if<std::string>(&value)) w.text(*s);
            else w.null();
        }
        w.close();
        w.close();
    }
    w.close();
    // A row without a deletion has no such member at all; the reader treats it as optional while
    // it requires the lanes, even when they are empty.
    if (row.deleted) {
        w.key("deleted");
        w.open();
        w.key("hlc"), w.text(row.deleted->hlc);
        w.key("dev"), w.text(row.deleted->dev);
        w.close();
    }
    w.close();
}

void write_tomb_entry(Writer& w, const TombEntry& e) {
    w.open();
    w.key("tbl"), w.text(e.tbl);
    w.key("pk"), w.text(e.pk);
    w.key("hlc"), w.text(e.hlc);
    w.key("dev"), w.text(e.dev);
    w.close();
}

// Both the batch writer and the count in check() go through here, so they measure the same thing:
// the array with its brackets and commas. An empty list counts 2 bytes.
void write_rows(Writer& w, const std::vector<Row>& rows) {
    w.list(rows, [&](const Row& r) { write_row(w, r); });
}

// Writes the members that follow "t" for whichever record the frame holds. encode opens and closes
// the surrounding object, so these overloads write no braces of their own around the body.
struct BodyWriter {
    Writer& w;
    // Where a batch's rows measure themselves as they are written, so the
    // limit on them needs no second pass.
    std::size_t* rows_json = nullptr;
    void operator()(const Hello& h) const { write_hello(w, h, true); }
    void operator()(const Tomb& t) const {
        w.key("entries");
        w.list(t.entries, [&](const TombEntry& e) { write_tomb_entry(w, e); });
    }
    void operator()(const Pull& p) const {
        w.key("after"), w.number(p.after);
        if (p.tables) w.key("tables"), w.texts(*p.tables);
        if (p.limit_rows) w.key("limit_rows"), w.number(*p.limit_rows);
    }
    void operator()(const Batch& b) const {
        w.key("rows");
        // Taken after the member's name is written, so the difference below covers the array alone
        // and matches what check() counts for the same rows.
        const auto at = w.size();
        write_rows(w, b.rows);
        if (rows_json) *rows_json = w.size() - at;
        w.key("upto_seq"), w.number(b.upto_seq);
        w.key("more"), w.boolean(b.more);
    }
    void operator()(const RowPart& p) const {
        w.key("tbl"), w.text(p.tbl);
        w.key("pk"), w.text(p.pk);
        w.key("part"), w.number(p.part);
        w.key("of"), w.number(p.of);
        w.key("data"), w.text(p.data);
    }
    void operator()(const Ack& a) const {
        w.key("pulled_seq"), w.number(a.pulled_seq);
        // With nothing refused, both members are left out and the ack holds just its position. A
        // list with a count of zero does not reach this line through encode, as check() turns it
        // away first.
        if (a.refused_count == 0) return;
        w.key("refused");
        w.list(a.refused, [&](const RefusedRow& r) {
            w.open();
            w.key("tbl"), w.text(r.tbl);
            w.key("pk"), w.text(r.pk);
            w.key("reason"), w.text(r.reason);
            w.close();
        });
        // May be larger than the list above: the list is capped, and the count then says how many
        // were refused in all.
        w.key("refused_count"), w.number(a.refused_count);
    }
    void operator()(const Digest& d) const {
        w.key("tables");
        w.open();
        for (const auto& [name, t] : d.tables) {
            w.key(name);
            w.open();
            w.key("count"), w.number(t.count);
            w.key("xor"), w.text(t.xor_text);
            w.close();
        }
        w.close();
    }
    void operator()(const KeyOffer& o) const {
        w.key("offer_id"), w.text(o.offer_id);
        w.key("key_id"), w.text(o.key_id);
        w.key("epoch"), w.number(o.epoch);
        w.key("expires_ms"), w.number(o.expires_ms);
        w.key("tag"), w.text(o.tag);
    }
    void operator()(const KeyAccept& a) const {
        w.key("offer_id"), w.text(a.offer_id);
        w.key("tag"), w.text(a.tag);
    }
    void operator()(const KeyDecline& d) const { w.key("offer_id"), w.text(d.offer_id); }
    void operator()(const KeyDeliver& d) const {
        w.key("offer_id"), w.text(d.offer_id);
        w.key("key_id"), w.text(d.key_id);
        w.key("epoch"), w.number(d.epoch);
        w.key("sealed_key"), w.text(d.sealed_key);
        w.key("tag"), w.text(d.tag);
    }
    void operator()(const KeyChange& c) const {
        w.key("epoch"), w.number(c.epoch);
        w.key("new_key_id"), w.text(c.new_key_id);
        w.key("sealed_key"), w.text(c.sealed_key);
        w.key("known_removed"), w.texts(c.known_removed);
        w.key("tag"), w.text(c.tag);
        if (c.join_id) w.key("join_id"), w.text(*c.join_id);
    }
    void operator()(const Bye& b) const { w.key("reason"), w.text(b.reason); }
    void operator()(const Refused& r) const {
        w.key("reason"), w.text(r.reason);
        w.key("message"), w.text(r.message);
    }
};

// The kinds with a byte limit of their own, and the name it reports.
std::optional<std::pair<std::string_view, std::size_t>> kind_limit(Kind kind) {
    switch (kind) {
        // These limits are on the JSON body without its four length bytes. An accept and a decline
        // share one limit and are reported under one name.
        case Kind::key_offer: return std::pair{std::string_view("key_offer"), std::size_t{256}};
        case Kind::key_accept:
        case Kind::key_decline: return std::pair{std::string_view("key_reply"), std::size_t{128}};
        case Kind::key_deliver: return std::pair{std::string_view("key_deliver"), std::size_t{512}};
        case Kind::key_change: return std::pair{std::string_view("key_change"), std::size_t{2048}};
        default: return std::nullopt;
    }
}

// n is the body's length, as written when encoding and as the length field gives it when decoding.
// A body of exactly the limit passes: a key offer of 256 bytes is taken, one of 257 is not.
std::optional<FrameError> over_kind_limit(Kind kind, std::size_t n) {
    if (auto limit = kind_limit(kind); limit && n > limit->second)
        return FrameError::too_large(std::string(limit->first), n, limit->second);
    return std::nullopt;
}

// ---- Reading. Straight from the text into the records, with no tree in
// between: a batch of a thousand rows would otherwise be built twice, once
// as JSON values and once as rows. Every reader answers false on anything
// that is not the declared form; the caller turns that into "not a sync
// frame". What it accepts is what parse() with the map rule below accepts:
// members in any order, unknown members checked as JSON and skipped, no
// record member twice, and inside a map the last value for a name wins,
// even when an earlier one would have been refused.

// Whether the object at this path (member names from the root down, array
// levels adding none) is a map rather than a record.
using MapRule = bool (*)(std::span<const std::string_view> path);

// In a frame: a row's lanes, a lane's columns (and what a column holds), a
// digest's tables.
bool frame_maps(std::span<const std::string_view> path) {
    // A digest's tables sit directly under the frame, so the path is that one name.
    if (path.size() == 1) return path[0] == "tables";
    if (path.size() < 2 || path[0] != "rows" || path[1] != "lanes") return false;
    // The path rows, lanes is the map of lanes. One name more is a single lane, which is a record
    // and may not repeat a member. From the fourth name on, cols and whatever a column holds are
    // maps again, at any depth.
    return path.size() == 2 || (path.size() >= 4 && path[3] == "cols");
}
// In one row's own text: its lanes and their columns.
bool row_maps(std::span<const std::string_view> path) {
    // The same rule with the leading "rows" gone, since a row's own text starts at the row: lanes
    // is a map, one lane is a record, and everything from its cols down is a map.
    return !path.empty() && path[0] == "lanes" && (path.size() == 1 || (path.size() >= 3 && path[2] == "cols"));
}

// A cursor over one text, used either for tag() and then frame(), or for row(). The overloads of
// read() are picked by the type of the field they fill and call one another for nested types, so a
// record's declared form is the set of fields its read() names. The text must outlive the Decoder,
// which keeps views into it.
class Decoder : json::Scanner {
public:
    Decoder(std::string_view text, MapRule maps) : Scanner(text), maps_(maps) {}

    // The kind named by "t": read ahead, since "t" need not come first.
    std::optional<Kind> tag() {
        const auto mark = save();
        // A row's bad text is the row's own fault, found when it is read.
        lenient_ = true;
        std::optional<Kind> found;
        // The answer of members() is ignored on purpose: finding "t" stops the walk by returning
        // false, just as malformed text does. What counts is whether a kind was found.
        members([&](std::string_view name) {
            if (name == "t") {
                std::string tag;
                // A "t" that is no string, or names a kind not in the table, leaves the result
                // empty, and decode then reports that this is not a sync frame.
                if (!read(tag)) return false;
                auto known = std::find(kind_names.begin(), kind_names.end(), tag);
                if (known != kind_names.end()) found = static_cast<Kind>(known - kind_names.begin());
                return false;  // enough read
            }
            // Our own writer puts "t" first; any other order costs a pass.
            path_.push_back(name);
            const bool ok = skip_value();
            path_.pop_back();
            return ok;
        });
        // The walk may have stopped inside the object with the depth raised, so cursor, depth and
        // path all go back; frame() then starts at the opening brace again.
        restore(mark);
        lenient_ = false;
        return found;
    }

    std::optional<SyncFrame> frame(Kind kind) {
        auto frame = read_frame(kind);
        // Whitespace may follow the object, but anything else after it refuses the whole text.
        skip_space();
        if (!frame || !at_end()) return std::nullopt;
        return frame;
    }

    // Three outcomes: the row; an error holding an UnreadableRow, when the form is right but some
    // text is not Unicode; or an error holding nothing, when the text is not a row at all.
    std::expected<Row, std::optional<UnreadableRow>> row() {
        auto row = one_record<Row>("row 1 of the page", [&](Row& r) { return read(r); });
        skip_space();
        if (!row || !at_end()) return std::unexpected(std::nullopt);
        if (row->second) return std::unexpected(std::move(row->second));
        return std::move(row->first);
    }

private:
    // The path is kept as a length, which is enough because reading on from a mark only adds names
    // behind it. The notes in bad_ are not part of a mark: they must survive going back, since
    // one_record decides by them why a reading failed.
    struct Mark {
        std::size_t pos, depth, path;
    };
    Mark save() const { return {pos(), depth_, path_.size()}; }
    void restore(const Mark& m) {
        seek(m.pos);
        depth_ = m.depth;
        path_.resize(m.path);
    }
    void advance() { seek(pos() + 1); }

    // A string token whose text must be Unicode. One that is not is noted
    // with its place; read strictly it fails, read leniently it passes as
    // its lossy text, so a row holding it can be read past and named.
    std::optional<std::string_view> text_token(std::string& scratch) {
        // Kept because the scanner may give up in the middle of a token; the lenient way goes back
        // to the opening quote and passes over the token again.
        const auto start = pos();
        auto s = string(scratch);
        // The view points either into the input or into scratch, so it holds only until scratch is
        // changed or goes.
        if (s && utf8::is_valid(*s)) return *s;
        if (!s && !s.error().bad_text) return std::nullopt;
        note_bad(s ? std::string("bytes that are not UTF-8") : s.error().what);
        // The note stays behind after a strict failure. That is how one_record tells bad text,
        // which it can name, from a broken form, which it cannot.
        if (!lenient_) return std::nullopt;
        if (!s) {
            seek(start);
            if (!pass_string()) return std::nullopt;
        }
        // Cuts off both quotes. A token "ab" starting at 10 leaves the cursor at 14, so this takes
        // 2 bytes from 11. Escapes stay as they were written, so the result serves to name the
        // row, not as its value.
        scratch = utf8::lossy(text().substr(start + 1, pos() - start - 2));
        return std::string_view(scratch);
    }
    // From the opening quote past the closing one, every escape well formed,
    // whatever the code points the escapes name.
    bool pass_string() {
        advance();
        while (!at_end()) {
            const char c = peek();
            advance();
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') continue;
            if (at_end()) return false;
            const char e = peek();
            advance();
            if (e == 'u') {
                for (int i = 0; i < 4; ++i, advance())
                    if (at_end() || !std::isxdigit(static_cast<unsigned char>(peek()))) return false;
            } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
                return false;
            }
        }
        return false;
    }
    void note_bad(std::string what) {
        // Copied into strings because the names in the path are views that stop being valid once
        // the object they came from has been left, and the note is read after that.
        std::vector<std::string> where(path_.begin(), path_.end());
        // Within a frame a record's place starts at its list.
        if (!where.empty() && (where.front() == "rows" || where.front() == "entries")) where.erase(where.begin());
        // With the list's name gone, a bad column gives the same place, lanes then the lane, cols
        // and the column, whether the row came in a batch or as its own text, and a bad key is
        // always just pk.
        bad_.push_back(BadText{std::move(where), std::move(what)});
    }

    // One record that names a row (a row of a page, a tomb's entry, a piece
    // of a row), read by `read_one`; when its text is not Unicode, read again
    // leniently to name it, so only a record that is not one fails. The
    // record comes back with what names it when it was read past; a bad key
    // is named by the record's place, as `place` words it.
    template <class T, class Read>
    std::optional<std::pair<T, std::optional<UnreadableRow>>> one_record(const std::string& place, Read read_one) {
        const auto mark = save();
        bad_.clear();
        T record{};
        // The usual case, read once with strict text and no naming work.
        if (read_one(record)) return std::pair{std::move(record), std::optional<UnreadableRow>()};
        // The reading failed without any bad text being noted, so the form itself is wrong and a
        // second pass would not help.
        if (bad_.empty()) return std::nullopt;
        // The strict pass stopped at the first bad text, and that is the one the reason names.
        const BadText first = std::move(bad_.front());
        restore(mark);
        // Emptied so that the lenient pass lists every bad text from the start. If the table's
        // name is bad and the key behind it too, the strict pass saw only the first; the second
        // pass finds both.
        bad_.clear();
        lenient_ = true;
        T named{};
        const bool passed = read_one(named);
        lenient_ = false;
        // Compares the whole place, so a column that happens to be called pk, whose place is
        // longer, does not count as a bad key.
        const bool bad_key =
            std::any_of(bad_.begin(), bad_.end(), [](const BadText& b) { return b.where == std::vector<std::string>{"pk"}; });
        bad_.clear();
        if (!passed) return std::nullopt;
        // Read leniently, a bad table or key came back as its lossy text.
        UnreadableRow out{named.tbl, bad_key ? place : named.pk, {}, bad_key};
        // A bad member name is noted before it joins the path, so the place ends at the object
        // around it: an empty place means the row itself, cols a column's name, lanes a lane's
        // name.
        std::string part = first.where.empty() ? std::string("row") : first.where.back();
        if (part == "cols") part = "a column's name";
        else if (part == "lanes") part = "a lane's name";
        // A table notes whose column title holds stray bytes gives: notes.title is not Unicode
        // text (bytes that are not UTF-8).
        out.reason = fmt::format("{}.{} is not Unicode text ({})", out.tbl, part, first.what);
        // The record goes back along with its name, since the reader of a row's piece still needs
        // the numbers in it.
        return std::pair{std::move(named), std::optional(std::move(out))};
    }
    // The records of a list, each read by one_record and placed as "row 2
    // of the page".
    template <class T>
    bool read_named(std::vector<T>& records, std::vector<UnreadableRow>& unreadable, std::string_view noun,
                    std::string_view list) {
        records.clear();
        unreadable.clear();
        std::size_t n = 0;
        return items([&] {
            // The counter moves for every record, good or bad, so the place is the position in the
            // list as sent, counted from 1, and not the position among those kept.
            auto one = one_record<T>(fmt::format("{} {} of {}", noun, ++n, list), [&](T& r) { return read(r); });
            if (!one) return false;
            if (one->second) unreadable.push_back(std::move(*one->second));
            else records.push_back(std::move(one->first));
            return true;
        });
    }
    // Skips whitespace even when the answer is false, so afterwards the cursor stands on the next
    // token or at the end. Callers that peek straight after it depend on that.
    bool at(char c) {
        skip_space();
        return !at_end() && peek() == c;
    }

    // An object, handing each member's name to on_member at its value.
    template <class F>
    bool members(F on_member) {
        // Returns false at the first thing that does not fit and leaves cursor and depth where
        // they were then. A caller that wants to go on after a failure has to restore a mark
        // first.
        if (!at('{')) return false;
        advance();
        ++depth_;
        if (at('}')) {
            advance();
            --depth_;
            return true;
        }
        // Reused for each name of this object, so a name handed to on_member is valid during that
        // call only; whoever needs it longer must copy it.
        std::string scratch;
        while (true) {
            if (!at('"')) return false;
            auto name = text_token(scratch);
            if (!name || !at(':')) return false;
            advance();
            skip_space();
            if (!on_member(*name)) return false;
            if (at(',')) {
                advance();
                // JSON allows no comma before the closing brace, so {"a":1,} is refused here.
                if (at('}')) return false;
                continue;
            }
            if (!at('}')) return false;
            advance();
            --depth_;
            return true;
        }
    }

    // Works as members() does, but adds nothing to the path: the elements of a list are placed
    // under the list's own name.
    template <class F>
    bool items(F on_item) {
        if (!at('[')) return false;
        advance();
        ++depth_;
        if (at(']')) {
            advance();
            --depth_;
            return true;
        }
        while (true) {
            skip_space();
            if (!on_item()) return false;
            if (at(',')) {
                advance();
                if (at(']')) return false;
                continue;
            }
            if (!at(']')) return false;
            advance();
            --depth_;
            return true;
        }
    }

    // Any value, checked and passed over; objects refuse repeated names
    // unless the rule makes them maps.
    bool skip_value() {
        skip_space();
        // The depth counts the objects and arrays now open. This bound keeps deeply nested input
        // from driving the recursion through members() and items() without end.
        if (at_end() || depth_ > json::max_depth) return false;
        switch (peek()) {
            case '{': {
                // Asked before any member is pushed, while the path still names this object
                // itself.
                const bool map = maps_(path_);
                std::vector<std::string> names;
                return members([&](std::string_view name) {
                    if (!map) {
                        if (std::find(names.begin(), names.end(), name) != names.end()) return false;
                        // Must be a copy, because the view changes when the next name is read.
                        names.emplace_back(name);
                    }
                    path_.push_back(name);
                    const bool ok = skip_value();
                    path_.pop_back();
                    return ok;
                });
            }
            case '[': return items([&] { return skip_value(); });
            case '"': {
                std::string scratch;
                return text_token(scratch).has_value();
            }
            case 't': return word("true").has_value();
            case 'f': return word("false").has_value();
            case 'n': return word("null").has_value();
            default: return number().has_value();
        }
    }

    // A record: each name at most once, the required ones all there.
    template <std::size_t N, class F>
    bool record(const std::array<std::string_view, N>& fields, std::uint32_t required, F field) {
        static_assert(N <= 32);
        // One bit for each entry of fields, in their order, which is why there can be at most 32.
        std::uint32_t seen = 0;
        std::vector<std::string> others;
        const bool ok = members([&](std::string_view name) {
            const auto known = std::find(fields.begin(), fields.end(), name);
            path_.push_back(name);
            bool read = false;
            if (known != fields.end()) {
                const auto index = static_cast<std::size_t>(known - fields.begin());
                const auto bit = std::uint32_t{1} << index;
                // A name seen before leaves read false, and that refuses the whole record. The bit
                // is set before the value is read, so a second value is never looked at.
                if (!(seen & bit)) {
                    seen |= bit;
                    read = field(index);
                }
            } else if (std::find(others.begin(), others.end(), name) == others.end()) {
                others.emplace_back(name);
                read = skip_value();
            }
            path_.pop_back();
            return read;
        });
        // The bits of required stand for fields by index: 0b011 over three fields demands the
        // first two and leaves the third optional.
        return ok && (seen & required) == required;
    }

    // Absent and null read alike.
    bool is_null() {
        if (!at('n')) return false;
        const auto mark = save();
        if (word("null")) return true;
        // Puts the cursor back so that the caller can read the value as something else.
        restore(mark);
        return false;
    }

    bool read(std::string& out) {
        if (!at('"')) return false;
        std::string scratch;
        auto s = text_token(scratch);
        if (!s) return false;
        // A decoded token already sits in scratch and can be moved out; a plain one is a view of
        // the input and has to be copied.
        if (s->data() == scratch.data()) out = std::move(scratch);
        else out.assign(*s);
        return true;
    }
    bool read(bool& out) {
        const bool t = at('t');
        if (!t && !at('f')) return false;
        out = t;
        return word(t ? "true" : "false").has_value();
    }
    std::optional<json::Scanner::Number> read_number() {
        // Lets number() start only at a minus sign or a digit, so a string or any other value in a
        // number's place is refused here.
        if (!at('-') && (at_end() || peek() < '0' || peek() > '9')) return std::nullopt;
        auto n = number();
        if (!n) return std::nullopt;
        return *n;
    }
    bool read(std::uint64_t& out) {
        auto n = read_number();
        if (!n) return false;
        // The scanner may deliver a whole number in either integer type, so both are tried. A
        // negative one is refused, and so is one with a fraction or an exponent, which arrives as
        // a double.
        if (auto* u = std::get_if<std::uint64_t>(&*n)) out = *u;
        else if (auto* i = std::get_if<std::int64_t>(&*n); i && *i >= 0) out = static_cast<std::uint64_t>(*i);
        else return false;
        return true;
    }
    bool read(std::int64_t& out) {
        auto n = read_number();
        if (!n) return false;
        // The mirror of the unsigned case: an unsigned value is taken up to 9223372036854775807
        // and refused above it, so it never wraps to a negative.
        if (auto* i = std::get_if<std::int64_t>(&*n)) out = *i;
        else if (auto* u = std::get_if<std::uint64_t>(&*n);
                 u && *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            out = static_cast<std::int64_t>(*u);
        else return false;
        return true;
    }
    template <class N>
        requires(std::is_unsigned_v<N> && !std::is_same_v<N, std::uint64_t> && !std::is_same_v<N, bool>)
    bool read(N& out) {
        std::uint64_t wide = 0;
        // Read at full width first, so a value out of range is refused instead of cut down: 256 in
        // a byte of the nonce fails rather than becoming 0.
        if (!read(wide) || wide > std::numeric_limits<N>::max()) return false;
        out = static_cast<N>(wide);
        return true;
    }
    bool read(SyncRole& out) {
        std::string s;
        if (!read(s)) return false;
        // Just the two words role_name writes are accepted; any other refuses the record it stands
        // in.
        if (s == "client") out = SyncRole::client;
        else if (s == "server") out = SyncRole::server;
        else return false;
        return true;
    }
    bool read(Relationship& out) {
        std::string s;
        if (!read(s)) return false;
        if (s == "own") out = Relationship::own;
        else if (s == "guest") out = Relationship::guest;
        else return false;
        return true;
    }

    // A column takes every JSON value: booleans as 0 and 1, a number with a
    // fraction or exponent as its shortest plain decimal text, an array or
    // object as its compact text.
    bool read(ColumnValue& out) {
        skip_space();
        if (at_end()) return false;
        switch (peek()) {
            case 'n': out = std::monostate{}; return word("null").has_value();
            case 't': out = std::int64_t{1}; return word("true").has_value();
            case 'f': out = std::int64_t{0}; return word("false").has_value();
            case '"': {
                std::string s;
                if (!read(s)) return false;
                out = std::move(s);
                return true;
            }
            case '[':
            case '{': {
                // Rare: checked in place, then printed the way a tree prints it.
                const auto start = pos();
                // During a lenient pass the list may already hold notes from earlier in the same
                // row, so what matters is whether it grows while this value is passed over.
                const auto noted = bad_.size();
                if (!skip_value()) return false;
                // Read past leniently: the row is refused for its text.
                if (bad_.size() > noted) {
                    out = std::string();
                    return true;
                }
                // Repeated names are allowed at every level, to agree with the path rules, which
                // make everything below cols a map. A stricter rule here would refuse values that
                // skip_value() has just accepted.
                static const json::RepeatableObjects all_maps = [](std::span<const std::string>) { return true; };
                auto tree = json::parse(text().substr(start, pos() - start), all_maps);
                if (!tree) return false;
                out = json::dump(*tree);
                return true;
            }
            default: {
                auto n = read_number();
                if (!n) return false;
                // A number such as 1.5 is kept as the text 1.5, since a column value has no form
                // for a double.
                if (auto* d = std::get_if<double>(&*n)) {
                    out = sync::sqlite_store::plain_decimal(*d);
                    return true;
                }
                // Whole numbers must fit a signed 64-bit integer: 9223372036854775808 is refused,
                // which refuses the column and does not round it.
                std::int64_t i = 0;
                if (auto* s = std::get_if<std::int64_t>(&*n)) i = *s;
                else if (auto u = std::get<std::uint64_t>(*n);
                         u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                    i = static_cast<std::int64_t>(u);
                else return false;
                out = i;
                return true;
            }
        }
    }

    template <class T>
    bool read(std::vector<T>& out) {
        out.clear();
        return items([&] {
            T one{};
            if (!read(one)) return false;
            out.push_back(std::move(one));
            return true;
        });
    }
    // A later value for a name replaces an earlier one, so a refused value
    // only refuses the map when nothing valid follows it.
    template <class T>
    bool read(std::map<std::string, T>& out) {
        out.clear();
        // Names whose latest value could not be read. If "a" comes first with a bad value and then
        // with a good one, it is added and then erased, and the map stands. In the other order it
        // stays listed and the map is refused, although the earlier good value is still in out.
        std::vector<std::string> refused;
        const bool ok = members([&](std::string_view name) {
            const auto mark = save();
            path_.push_back(name);
            T one{};
            const bool good = read(one);
            if (!good) {
                restore(mark);
                // Going back to the mark also cut this name off the path, so it is pushed again
                // for the map rule in skip_value() and for the pop below.
                path_.push_back(name);
                // The refused value must still be well-formed JSON, or there is no finding where
                // the next member starts.
                if (!skip_value()) return false;
                if (std::find(refused.begin(), refused.end(), name) == refused.end()) refused.emplace_back(name);
            }
            path_.pop_back();
            if (good) {
                std::erase(refused, name);
                out.insert_or_assign(std::string(name), std::move(one));
            }
            return true;
        });
        return ok && refused.empty();
    }
    template <class T>
    bool read(std::optional<T>& out) {
        // A missing member never gets here and keeps the record's default; an explicit null
        // empties the field. Any other value must read as a T.
        out.reset();
        if (is_null()) return true;
        T one{};
        if (!read(one)) return false;
        out = std::move(one);
        return true;
    }
    bool read(std::array<std::uint8_t, 16>& out) {
        std::size_t n = 0;
        // A 17th element fails before it is read, so nothing is written past the array, and fewer
        // than 16 fail at the final comparison.
        return items([&] { return n < out.size() && read(out[n++]); }) && n == out.size();
    }

    bool read(RemovedDevice& out) {
        static constexpr std::array<std::string_view, 3> f{"device_id", "epoch", "removed_by"};
        // The index is the name's position in f, so the names, the cases and the bits of the mask
        // have to be changed together. The same holds for the other records below.
        return record(f, 0b011, [&](std::size_t i) {
            switch (i) {
                case 0: return read(out.device_id);
                case 1: return read(out.epoch);
                default: return read(out.removed_by);
            }
        });
    }
    bool read(RefusedRow& out) {
        static constexpr std::array<std::string_view, 3> f{"tbl", "pk", "reason"};
        return record(f, 0b111, [&](std::size_t i) {
            switch (i) {
                case 0: return read(out.tbl);
                case 1: return read(out.pk);
                default: return read(out.reason);
            }
        });
    }
    bool read(TombEntry& out) {
        static constexpr std::array<std::string_view, 4> f{"tbl", "pk", "hlc", "dev"};
        return record(f, 0b1111, [&](std::size_t i) {
            switch (i) {
                case 0: return read(out.tbl);
                case 1: return read(out.pk);
                case 2: return read(out.hlc);
                default: return read(out.dev);
            }
        });
    }
    bool read(Lane& out) {
        static constexpr std::array<std::string_view, 3> f{"hlc", "dev", "cols"};
        return record(f, 0b111, [&](std::size_t i) {
            switch (i) {
                case 0: return read(out.hlc);
                case 1: return read(out.dev);
                default: return read(out.cols);
            }
        });
    }
    bool read(Stamp& out) {
        static constexpr std::array<std::string_view, 2> f{"hlc", "dev"};
        return record(f, 0b11, [&](std::size_t i) { return i == 0 ? read(out.hlc) : read(out.dev); });
    }
    bool read(Row& out) {
        static constexpr std::array<std::string_view, 4> f{"tbl", "pk", "lanes", "deleted"};
        // The first three are required and deleted is not, so a deleted row still has to bring a
        // lanes object, which may be empty.
        return record(f, 0b0111, [&](std::size_t i) {
            switch (i) {
                case 0: return read(out.tbl);
                case 1: return read(out.pk);
                case 2: return read(out.lanes);
                default: return read(out.deleted);
            }
        });
    }
    bool read(TableDigest& out) {
        // The member is called xor on the wire; the field needs another name because xor is a
        // reserved word in C++.
        static constexpr std::array<std::string_view, 2> f{"count", "xor"};
        return record(f, 0b11, [&](std::size_t i) { return i == 0 ? read(out.count) : read(out.xor_text); });
    }

    // A frame's own members, "t" first among them.
    template <std::size_t N, class F>
    bool body(Kind kind, const std::array<std::string_view, N>& fields, F field) {
        // Requires every field: six names give 0b111111. The case of 32 stands apart because
        // shifting a 32-bit value by 32 is undefined.
        constexpr std::uint32_t all = N == 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << N) - 1;
        return body(kind, fields, all, field);
    }
    template <std::size_t N, class F>
    bool body(Kind kind, const std::array<std::string_view, N>& fields, std::uint32_t required, F field) {
        return record(fields, required, [&](std::size_t i) {
            // Index 0 is always "t", read here and compared with the kind found ahead, so the
            // callbacks of the frames start at index 1 and their default case stands for the last
            // field.
            if (i > 0) return field(i);
            std::string tag;
            return read(tag) && tag == name_of(kind);
        });
    }

    std::optional<SyncFrame> read_frame(Kind kind) {
        // Turns the outcome of a body into a frame or nothing, so a half-filled record from a
        // failed reading never leaves this function.
        auto made = [](bool ok, auto record) -> std::optional<SyncFrame> {
            if (!ok) return std::nullopt;
            return SyncFrame(std::move(record));
        };
        switch (kind) {
            case Kind::hello: {
                static constexpr std::array<std::string_view, 25> f{
                    "t",          "proto",        "device_id",  "epoch",        "name",       "kind",
                    "role",       "caps",         "now_ms",     "schema_rev",   "registry_hash",
                    "allow_sync", "session_nonce", "person_proof", "addrs",     "key_epoch",  "removed",
                    "group_names", "last_sync_any", "relationship", "my_max_seq", "pulled_seq", "has_key",
                    "key_id",     "want"};
                Hello h;
                // Bits 13, 18 and 23 are person_proof, last_sync_any and key_id by their places in
                // f. A name inserted before one of them shifts its bit, and these numbers have to
                // follow.
                constexpr std::uint32_t optional = (1u << 13) | (1u << 18) | (1u << 23);
                const bool ok = body(kind, f, ((1u << 25) - 1) & ~optional, [&](std::size_t i) {
                    switch (i) {
                        case 1: return read(h.proto);
                        case 2: return read(h.device_id);
                        case 3: return read(h.epoch);
                        case 4: return read(h.name);
                        case 5: return read(h.kind);
                        case 6: return read(h.role);
                        case 7: return read(h.caps);
                        case 8: return read(h.now_ms);
                        case 9: return read(h.schema_rev);
                        case 10: return read(h.registry_hash);
                        case 11: return read(h.allow_sync);
                        case 12: return read(h.session_nonce);
                        case 13: return read(h.person_proof);
                        case 14: return read(h.addrs);
                        case 15: return read(h.key_epoch);
                        case 16: return read(h.removed);
                        case 17: return read(h.group_names);
                        case 18: return read(h.last_sync_any);
                        case 19: return read(h.relationship);
                        case 20: return read(h.my_max_seq);
                        case 21: return read(h.pulled_seq);
                        case 22: return read(h.has_key);
                        case 23: return read(h.key_id);
                        default: return read(h.want);
                    }
                });
                return made(ok, std::move(h));
            }
            case Kind::tomb: {
                static constexpr std::array<std::string_view, 2> f{"t", "entries"};
                Tomb t;
                const bool ok =
                    body(kind, f, [&](std::size_t) { return read_named(t.entries, t.unreadable, "entry", "the tombs"); });
                return made(ok, std::move(t));
            }
            case Kind::pull: {
                static constexpr std::array<std::string_view, 4> f{"t", "after", "tables", "limit_rows"};
                Pull p;
                // Only "t" and after are required, as the writer leaves out tables and limit_rows
                // when they are not set.
                const bool ok = body(kind, f, 0b0011, [&](std::size_t i) {
                    switch (i) {
                        case 1: return read(p.after);
                        case 2: return read(p.tables);
                        default: return read(p.limit_rows);
                    }
                });
                return made(ok, std::move(p));
            }
            case Kind::batch: {
                static constexpr std::array<std::string_view, 4> f{"t", "rows", "upto_seq", "more"};
                Batch b;
                const bool ok = body(kind, f, [&](std::size_t i) {
                    switch (i) {
                        // Rows with bad text go to the batch's list of unreadable ones, and the
                        // rest of the batch is still delivered in its order.
                        case 1: return read_named(b.rows, b.unreadable, "row", "the page");
                        case 2: return read(b.upto_seq);
                        default: return read(b.more);
                    }
                });
                return made(ok, std::move(b));
            }
            case Kind::row_part: {
                static constexpr std::array<std::string_view, 6> f{"t", "tbl", "pk", "part", "of", "data"};
                // A piece is named as the row it carries; read past for its
                // text, it carries none.
                auto one = one_record<RowPart>("the row sent in pieces", [&](RowPart& p) {
                    // The whole frame is the record here, so a piece with bad text is read a
                    // second time from its opening brace.
                    return body(kind, f, [&](std::size_t i) {
                        switch (i) {
                            case 1: return read(p.tbl);
                            case 2: return read(p.pk);
                            case 3: return read(p.part);
                            case 4: return read(p.of);
                            default: return read(p.data);
                        }
                    });
                });
                if (!one) return std::nullopt;
                auto& [p, unreadable] = *one;
                if (unreadable) {
                    // The leniently read text is not the piece the peer holds, so it is dropped.
                    // The numbers part and of stay, and with them the piece's place in the row.
                    p.data.clear();
                    p.unreadable = std::move(unreadable);
                }
                return SyncFrame(std::move(p));
            }
            case Kind::ack: {
                static constexpr std::array<std::string_view, 4> f{"t", "pulled_seq", "refused", "refused_count"};
                Ack a;
                // refused and refused_count may be missing, since the writer leaves both out when
                // nothing was refused. That the two agree is tested later, in check().
                const bool ok = body(kind, f, 0b0011, [&](std::size_t i) {
                    switch (i) {
                        case 1: return read(a.pulled_seq);
                        case 2: return read(a.refused);
                        default: return read(a.refused_count);
                    }
                });
                return made(ok, std::move(a));
            }
            case Kind::digest: {
                static constexpr std::array<std::string_view, 2> f{"t", "tables"};
                Digest d;
                const bool ok = body(kind, f, [&](std::size_t) { return read(d.tables); });
                return made(ok, std::move(d));
            }
            case Kind::key_offer: {
                static constexpr std::array<std::string_view, 6> f{"t", "offer_id", "key_id", "epoch", "expires_ms", "tag"};
                KeyOffer k;
                const bool ok = body(kind, f, [&](std::size_t i) {
                    switch (i) {
                        case 1: return read(k.offer_id);
                        case 2: return read(k.key_id);
                        case 3: return read(k.epoch);
                        case 4: return read(k.expires_ms);
                        default: return read(k.tag);
                    }
                });
                return made(ok, std::move(k));
            }
            case Kind::key_accept: {
                static constexpr std::array<std::string_view, 3> f{"t", "offer_id", "tag"};
                KeyAccept k;
                const bool ok = body(kind, f, [&](std::size_t i) { return i == 1 ? read(k.offer_id) : read(k.tag); });
                return made(ok, std::move(k));
            }
            case Kind::key_decline: {
                static constexpr std::array<std::string_view, 2> f{"t", "offer_id"};
                KeyDecline k;
                const bool ok = body(kind, f, [&](std::size_t) { return read(k.offer_id); });
                return made(ok, std::move(k));
            }
            case Kind::key_deliver: {
                static constexpr std::array<std::string_view, 6> f{"t", "offer_id", "key_id", "epoch", "sealed_key", "tag"};
                KeyDeliver k;
                const bool ok = body(kind, f, [&](std::size_t i) {
                    switch (i) {
                        case 1: return read(k.offer_id);
                        case 2: return read(k.key_id);
                        case 3: return read(k.epoch);
                        case 4: return read(k.sealed_key);
                        default: return read(k.tag);
                    }
                });
                return made(ok, std::move(k));
            }
            case Kind::key_change: {
                static constexpr std::array<std::string_view, 7> f{"t",   "epoch", "new_key_id", "sealed_key",
                                                                   "known_removed", "tag", "join_id"};
                KeyChange k;
                // The mask leaves out its highest bit, so join_id is the one member that may be
                // absent.
                const bool ok = body(kind, f, 0b0111111, [&](std::size_t i) {
                    switch (i) {
                        case 1: return read(k.epoch);
                        case 2: return read(k.new_key_id);
                        case 3: return read(k.sealed_key);
                        case 4: return read(k.known_removed);
                        case 5: return read(k.tag);
                        default: return read(k.join_id);
                    }
                });
                return made(ok, std::move(k));
            }
            case Kind::bye: {
                static constexpr std::array<std::string_view, 2> f{"t", "reason"};
                Bye b;
                const bool ok = body(kind, f, [&](std::size_t) { return read(b.reason); });
                return made(ok, std::move(b));
            }
            case Kind::refused: {
                static constexpr std::array<std::string_view, 3> f{"t", "reason", "message"};
                Refused r;
                const bool ok = body(kind, f, [&](std::size_t i) { return i == 1 ? read(r.reason) : read(r.message); });
                return made(ok, std::move(r));
            }
        }
        // Reached only by a value that is none of the enumerators; the switch has no default.
        return std::nullopt;
    }

    struct BadText {
        std::vector<std::string> where;  // member names from the row down
        std::string what;
    };

    MapRule maps_;
    // Raised on entering an object or array and lowered only when it closes properly, so a failed
    // reading leaves it too high until a mark is restored.
    std::size_t depth_ = 0;
    // Names from the root to the value being read. They are views into the input or into the
    // scratch string of a members() call still running, so a name has to be popped before that
    // call reads its next one.
    std::vector<std::string_view> path_;
    // On only while tag() reads ahead and during the second pass of one_record; both turn it off
    // again as soon as their walk ends.
    bool lenient_ = false;
    std::vector<BadText> bad_;  // of the row being read
};

}  // namespace

// Indexes without a bounds test, so the kind must be one of the table's 14.
std::string_view name_of(Kind kind) { return kind_names[static_cast<std::size_t>(kind)]; }

std::string FrameError::text() const {
    switch (variant) {
        case Truncated: return "truncated frame";
        case NotSyncFrame: return "not a sync frame";
        // A key offer with a body of 300 bytes reads: key_offer is 300 bytes, over the 256-byte
        // limit. The fields what, size and limit go into the text for this case and the next only.
        case TooLarge: return fmt::format("{} is {} bytes, over the {}-byte limit", what, size, limit);
        case TooMany: return fmt::format("{} holds {}, over the limit of {}", what, size, limit);
    }
    return "not a sync frame";
}

namespace {

// Apart from check() so that encode can test the number of rows before it writes them and leave
// their size for afterwards.
std::optional<FrameError> check_row_count(const std::vector<Row>& rows) {
    if (rows.size() > max_batch_rows) return FrameError::too_many("batch.rows", rows.size(), max_batch_rows);
    return std::nullopt;
}

std::optional<FrameError> check_rows_json(std::size_t size) {
    if (size > max_rows_json) return FrameError::too_large("batch.rows", size, max_rows_json);
    return std::nullopt;
}

}  // namespace

// The limits both directions share: encode asks before writing, except for a batch, and decode
// asks after reading. It reports the first rule broken, and a value equal to its limit passes.
std::optional<FrameError> check(const SyncFrame& frame) {
    switch (frame.kind()) {
        case Kind::hello: {
            const auto n = frame.as<Hello>().addrs.size();
            if (n > max_addrs) return FrameError::too_many("hello.addrs", n, max_addrs);
            return std::nullopt;
        }
        case Kind::pull: {
            const auto& limit = frame.as<Pull>().limit_rows;
            if (limit && *limit > max_limit_rows) return FrameError::too_many("pull.limit_rows", *limit, max_limit_rows);
            return std::nullopt;
        }
        case Kind::batch: {
            const auto& rows = frame.as<Batch>().rows;
            if (auto many = check_row_count(rows)) return many;
            // Measures the rows in this writer's own form. After decoding, that makes the verdict
            // independent of extra whitespace or longer escapes in the sender's text.
            Writer w(Writer::count);
            write_rows(w, rows);
            if (!w.ok()) return FrameError::not_sync_frame();
            return check_rows_json(w.size());
        }
        case Kind::row_part: {
            const auto& p = frame.as<RowPart>();
            // Must come before the next test: with of at 0, the expression p.of - 1 there would
            // have no meaningful value.
            if (p.of < 1 || p.of > max_parts) return FrameError::too_many("row_part.of", p.of, max_parts);
            // Parts count from 0, so a row sent in 3 pieces has parts 0, 1 and 2, and part 3 is
            // refused.
            if (p.part >= p.of) return FrameError::too_many("row_part.part", p.part, p.of - 1);
            if (p.data.size() > max_part_data) return FrameError::too_large("row_part.data", p.data.size(), max_part_data);
            return std::nullopt;
        }
        case Kind::ack: {
            const auto& a = frame.as<Ack>();
            if (a.refused.size() > max_refused_rows)
                return FrameError::too_many("ack.refused", a.refused.size(), max_refused_rows);
            // The count covers every refused row and the list only those named, so it may be
            // larger but never smaller: three rows named with a count of 2 are refused.
            if (a.refused_count < a.refused.size())
                return FrameError::too_many("ack.refused", a.refused.size(), a.refused_count);
            for (const auto& r : a.refused)
                if (r.reason.size() > max_refusal_reason)
                    return FrameError::too_large("ack.refused.reason", r.reason.size(), max_refusal_reason);
            return std::nullopt;
        }
        case Kind::key_change: {
            const auto n = frame.as<KeyChange>().known_removed.size();
            if (n > max_known_removed) return FrameError::too_many("key_change.known_removed", n, max_known_removed);
            return std::nullopt;
        }
        // The other kinds have no limits on their contents here. Some key frames are bounded by
        // their size in bytes instead, in encode and decode.
        default: return std::nullopt;
    }
}

std::expected<std::string, FrameError> encode(const SyncFrame& frame) {
    // A batch's rows are measured while they are written, below; its other
    // checks and every other kind's come first.
    const bool batch = frame.kind() == Kind::batch;
    if (auto broken = batch ? check_row_count(frame.as<Batch>().rows) : check(frame)) return std::unexpected(*broken);
    Writer w;
    // Room for the length in front, so the body is never copied.
    w.raw(std::string_view("\0\0\0\0", 4));
    w.open();
    w.key("t"), w.text(name_of(frame.kind()));
    // Filled in for a batch only; for other kinds it stays 0 and is not looked at.
    std::size_t rows_json = 0;
    std::visit(BodyWriter{w, &rows_json}, frame.v);
    w.close();
    // Tested before the text is moved out or measured, because after a bad text the buffer holds
    // broken JSON.
    if (!w.ok()) return std::unexpected(FrameError::not_sync_frame());
    if (batch)
        if (auto over = check_rows_json(rows_json)) return std::unexpected(*over);
    auto out = std::move(w.out());
    // The length field counts the body alone, without its own four bytes, and the limits are on
    // that same number.
    const auto n = out.size() - 4;
    if (n > max_body) return std::unexpected(FrameError::too_large("frame", n, max_body));
    if (auto over = over_kind_limit(frame.kind(), n)) return std::unexpected(*over);
    // Most significant byte first: a body of 300 bytes, 0x12c, gives 0, 0, 1 and 44.
    out[0] = static_cast<char>(n >> 24);
    out[1] = static_cast<char>(n >> 16);
    out[2] = static_cast<char>(n >> 8);
    out[3] = static_cast<char>(n);
    return out;
}

// Expects exactly one whole frame, length field included. The records copy their text, so the
// bytes need not outlive the call.
std::expected<SyncFrame, FrameError> decode(std::string_view bytes) {
    if (bytes.size() < 4) return std::unexpected(FrameError::truncated());
    // Each char goes through an unsigned byte first; where char is signed, a byte such as 0xff
    // would otherwise spread its sign over the higher bits.
    const std::uint32_t n = (std::uint32_t(std::uint8_t(bytes[0])) << 24) | (std::uint32_t(std::uint8_t(bytes[1])) << 16) |
                            (std::uint32_t(std::uint8_t(bytes[2])) << 8) | std::uint32_t(std::uint8_t(bytes[3]));
    // Comes before the comparison with the bytes at hand, so a length over the limit is reported
    // as such even when the body is not there.
    if (n > max_body) return std::unexpected(FrameError::too_large("frame", n, max_body));
    // Bytes beyond the stated length are refused as well as missing ones, both with the same
    // error. The sum is formed as size_t rather than in the 32 bits of the field.
    if (bytes.size() != std::size_t{n} + 4) return std::unexpected(FrameError::truncated());
    const auto body = bytes.substr(4);
    Decoder reader(body, frame_maps);
    // The kind decides which record to read, so the text is walked up to "t" first and then read
    // from the start.
    const auto kind = reader.tag();
    if (!kind) return std::unexpected(FrameError::not_sync_frame());
    auto frame = reader.frame(*kind);
    if (!frame) return std::unexpected(FrameError::not_sync_frame());
    if (auto broken = check(*frame)) return std::unexpected(*broken);
    // Uses the length as received, so whitespace the sender added counts towards a key frame's
    // limit.
    if (auto over = over_kind_limit(*kind, n)) return std::unexpected(*over);
    return std::move(*frame);
}

// The same text a batch holds for this row, and what row_from_json reads back. None when any of
// the row's text is not UTF-8.
std::optional<std::string> row_json(const Row& row) {
    Writer w;
    write_row(w, row);
    if (!w.ok()) return std::nullopt;
    return std::move(w.out());
}

// Equals the size of what row_json would return, without building it. Commas between the rows of a
// batch are not part of it.
std::optional<std::size_t> row_json_length(const Row& row) {
    Writer w(Writer::count);
    write_row(w, row);
    if (!w.ok()) return std::nullopt;
    return w.size();
}

namespace {

std::string not_unicode(std::string_view tbl, std::string_view part) {
    // The table's name may itself be the bad text, so it is made valid before it goes into the
    // message. The part is not converted: callers pass a literal or a name they have already
    // tested.
    return fmt::format("{}.{} is not Unicode text (bytes that are not UTF-8)", utf8::lossy(tbl), part);
}

}  // namespace

// Looks at every text write_row puts out, in the same order, and names the first that is bad. No
// answer therefore means that the strict writer will accept the row.
std::optional<std::string> text_not_unicode(const Row& row) {
    const auto bad = [](std::string_view t) { return !utf8::is_valid(t); };
    if (bad(row.tbl)) return not_unicode(row.tbl, "tbl");
    if (bad(row.pk)) return not_unicode(row.tbl, "pk");
    for (const auto& [name, lane] : row.lanes) {
        if (bad(name)) return not_unicode(row.tbl, "a lane's name");
        if (bad(lane.hlc)) return not_unicode(row.tbl, "hlc");
        if (bad(lane.dev)) return not_unicode(row.tbl, "dev");
        for (const auto& [column, value] : lane.cols) {
            // The name is tested before the value because the next line puts it into the message.
            if (bad(column)) return not_unicode(row.tbl, "a column's name");
            if (auto* s = std::get_if<std::string>(&value); s && bad(*s)) return not_unicode(row.tbl, column);
        }
    }
    if (row.deleted && bad(row.deleted->hlc)) return not_unicode(row.tbl, "hlc");
    if (row.deleted && bad(row.deleted->dev)) return not_unicode(row.tbl, "dev");
    return std::nullopt;
}

std::optional<std::string> text_not_unicode(const TombEntry& e) {
    // Pointers, so that no text is copied for the test; the loop stops at the first bad one.
    for (const auto& [part, text] : {std::pair{"tbl", &e.tbl}, {"pk", &e.pk}, {"hlc", &e.hlc}, {"dev", &e.dev}})
        if (!utf8::is_valid(*text)) return not_unicode(e.tbl, part);
    return std::nullopt;
}

std::expected<Row, std::optional<UnreadableRow>> row_from_json(std::string_view text) {
    // Takes the row's own path rule, as the names here start at lanes and not at a frame's rows.
    return Decoder(text, row_maps).row();
}

std::size_t tomb_entry_length(const TombEntry& e) {
    Writer w(Writer::count);
    write_tomb_entry(w, e);
    // The length of the entry alone, without the comma that joins it to the next. It is exact when
    // the entry's text is UTF-8, since a bad text is left out of the count.
    return w.size();
}

std::string hello_transcript_json(const Hello& hello) {
    // The lossy mode replaces bad bytes instead of failing, so there is a text for any Hello and
    // no flag to test.
    Writer w(Writer::lossy);
    w.open();
    // Two Hellos that differ in nothing but their proof give the same text.
    write_hello(w, hello, false);
    w.close();
    return std::move(w.out());
}

}  // namespace tolvar::link::sync_wire
