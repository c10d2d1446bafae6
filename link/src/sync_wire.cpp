#include "sync_wire.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "json.h"
#include "sync/sqlite_store.h"
#include "utf8.h"

namespace tolvar::link::sync_wire {

namespace {

constexpr std::array<std::string_view, 14> kind_names = {
    "hello",      "tomb",       "pull",        "batch",       "row_part",   "ack", "digest",
    "key_offer",  "key_accept", "key_decline", "key_deliver", "key_change", "bye", "refused",
};

// ---- Writing. Our own writer: no whitespace, only the escapes JSON needs,
// integers in plain decimal; a string that is not UTF-8 fails the frame.

class Writer {
public:
    enum Mode : std::uint8_t { write, lossy, count };
    explicit Writer(Mode mode = write) : mode_(mode) {
        if (mode_ != count) out_.reserve(128);
    }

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
        first_.push_back(true);
    }
    void close() {
        put('}');
        first_.pop_back();
    }
    void key(std::string_view name) {
        if (!first_.back()) put(',');
        first_.back() = false;
        if (mode_ != lossy && !utf8::is_valid(name)) ok_ = false;
        escaped(name);
        put(':');
    }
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

    bool ok() const { return ok_; }
    std::string& out() { return out_; }
    // What was written, or counted.
    std::size_t size() const { return mode_ == count ? counted_ : out_.size(); }

private:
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
    w.key("session_nonce");
    w.raw('[');
    for (std::size_t i = 0; i < h.session_nonce.size(); ++i) {
        if (i) w.raw(',');
        w.number(h.session_nonce[i]);
    }
    w.raw(']');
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
            if (auto* i = std::get_if<std::int64_t>(&value)) w.number(*i);
            else if (auto* s = std::get_if<std::string>(&value)) w.text(*s);
            else w.null();
        }
        w.close();
        w.close();
    }
    w.close();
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

void write_rows(Writer& w, const std::vector<Row>& rows) {
    w.list(rows, [&](const Row& r) { write_row(w, r); });
}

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
    void operator()(const Ack& a) const { w.key("pulled_seq"), w.number(a.pulled_seq); }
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
        case Kind::key_offer: return std::pair{std::string_view("key_offer"), std::size_t{256}};
        case Kind::key_accept:
        case Kind::key_decline: return std::pair{std::string_view("key_reply"), std::size_t{128}};
        case Kind::key_deliver: return std::pair{std::string_view("key_deliver"), std::size_t{512}};
        case Kind::key_change: return std::pair{std::string_view("key_change"), std::size_t{2048}};
        default: return std::nullopt;
    }
}

std::optional<FrameError> over_kind_limit(Kind kind, std::size_t n) {
    if (auto limit = kind_limit(kind); limit && n > limit->second)
        return FrameError::too_large(std::string(limit->first), n, limit->second);
    return std::nullopt;
}

// ---- Reading. Every helper answers false on anything that is not the
// declared form; the caller turns that into "not a sync frame".

using json::Value;

const Value* member(const Value& object, std::string_view name) {
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}
// An optional member: absent and null read alike.
const Value* present(const Value& object, std::string_view name) {
    auto* v = member(object, name);
    return v && !v->is_null() ? v : nullptr;
}

bool read(const Value& v, std::string& out) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
}
bool read(const Value& v, bool& out) {
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
    return true;
}
bool read(const Value& v, std::uint64_t& out) {
    if (v.is_number_unsigned()) out = v.get<std::uint64_t>();
    else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) out = static_cast<std::uint64_t>(v.get<std::int64_t>());
    else return false;
    return true;
}
bool read(const Value& v, std::int64_t& out) {
    if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
        out = static_cast<std::int64_t>(v.get<std::uint64_t>());
    } else if (v.is_number_integer()) {
        out = v.get<std::int64_t>();
    } else {
        return false;
    }
    return true;
}
template <class N>
    requires(std::is_unsigned_v<N> && !std::is_same_v<N, std::uint64_t> && !std::is_same_v<N, bool>)
bool read(const Value& v, N& out) {
    std::uint64_t wide = 0;
    if (!read(v, wide) || wide > std::numeric_limits<N>::max()) return false;
    out = static_cast<N>(wide);
    return true;
}
bool read(const Value& v, SyncRole& out) {
    if (v == "client") out = SyncRole::client;
    else if (v == "server") out = SyncRole::server;
    else return false;
    return true;
}
bool read(const Value& v, Relationship& out) {
    if (v == "own") out = Relationship::own;
    else if (v == "guest") out = Relationship::guest;
    else return false;
    return true;
}
template <class T>
bool read(const Value& v, std::vector<T>& out);
template <class T>
bool read(const Value& v, std::map<std::string, T>& out);

bool read(const Value& v, ColumnValue& out);
bool read(const Value& v, RemovedDevice& out);
bool read(const Value& v, TombEntry& out);
bool read(const Value& v, Lane& out);
bool read(const Value& v, Stamp& out);
bool read(const Value& v, Row& out);
bool read(const Value& v, TableDigest& out);

template <class T>
bool read(const Value& v, std::vector<T>& out) {
    if (!v.is_array()) return false;
    out.clear();
    out.reserve(v.size());
    for (const auto& item : v) {
        T one{};
        if (!read(item, one)) return false;
        out.push_back(std::move(one));
    }
    return true;
}
template <class T>
bool read(const Value& v, std::map<std::string, T>& out) {
    if (!v.is_object()) return false;
    out.clear();
    for (const auto& [name, item] : v.items()) {
        T one{};
        if (!read(item, one)) return false;
        out.insert_or_assign(name, std::move(one));
    }
    return true;
}

// A column takes every JSON value: booleans as 0 and 1, a number with a
// fraction or exponent as its shortest plain decimal text, an array or
// object as its compact text.
bool read(const Value& v, ColumnValue& out) {
    switch (v.type()) {
        case Value::value_t::null: out = std::monostate{}; return true;
        case Value::value_t::boolean: out = std::int64_t{v.get<bool>() ? 1 : 0}; return true;
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned: {
            std::int64_t i = 0;
            if (!read(v, i)) return false;
            out = i;
            return true;
        }
        case Value::value_t::number_float: out = sync::sqlite_store::plain_decimal(v.get<double>()); return true;
        case Value::value_t::string: out = v.get<std::string>(); return true;
        case Value::value_t::array:
        case Value::value_t::object: out = json::dump(v); return true;
        default: return false;
    }
}

template <class T>
bool required(const Value& object, std::string_view name, T& out) {
    auto* v = member(object, name);
    return v && read(*v, out);
}
template <class T>
bool optional(const Value& object, std::string_view name, std::optional<T>& out) {
    out.reset();
    auto* v = present(object, name);
    if (!v) return true;
    T one{};
    if (!read(*v, one)) return false;
    out = std::move(one);
    return true;
}

bool read(const Value& v, RemovedDevice& out) {
    return v.is_object() && required(v, "device_id", out.device_id) && required(v, "epoch", out.epoch) &&
           optional(v, "removed_by", out.removed_by);
}
bool read(const Value& v, TombEntry& out) {
    return v.is_object() && required(v, "tbl", out.tbl) && required(v, "pk", out.pk) && required(v, "hlc", out.hlc) &&
           required(v, "dev", out.dev);
}
bool read(const Value& v, Lane& out) {
    return v.is_object() && required(v, "hlc", out.hlc) && required(v, "dev", out.dev) && required(v, "cols", out.cols);
}
bool read(const Value& v, Stamp& out) {
    return v.is_object() && required(v, "hlc", out.hlc) && required(v, "dev", out.dev);
}
bool read(const Value& v, Row& out) {
    return v.is_object() && required(v, "tbl", out.tbl) && required(v, "pk", out.pk) &&
           required(v, "lanes", out.lanes) && optional(v, "deleted", out.deleted);
}
bool read(const Value& v, TableDigest& out) {
    return v.is_object() && required(v, "count", out.count) && required(v, "xor", out.xor_text);
}

bool read_nonce(const Value& v, std::array<std::uint8_t, 16>& out) {
    if (!v.is_array() || v.size() != out.size()) return false;
    for (std::size_t i = 0; i < out.size(); ++i)
        if (!read(v[i], out[i])) return false;
    return true;
}

bool read_hello(const Value& o, Hello& h) {
    auto* nonce = member(o, "session_nonce");
    return required(o, "proto", h.proto) && required(o, "device_id", h.device_id) && required(o, "epoch", h.epoch) &&
           required(o, "name", h.name) && required(o, "kind", h.kind) && required(o, "role", h.role) &&
           required(o, "caps", h.caps) && required(o, "now_ms", h.now_ms) && required(o, "schema_rev", h.schema_rev) &&
           required(o, "registry_hash", h.registry_hash) && required(o, "allow_sync", h.allow_sync) && nonce &&
           read_nonce(*nonce, h.session_nonce) && optional(o, "person_proof", h.person_proof) &&
           required(o, "addrs", h.addrs) && required(o, "key_epoch", h.key_epoch) && required(o, "removed", h.removed) &&
           required(o, "group_names", h.group_names) && optional(o, "last_sync_any", h.last_sync_any) &&
           required(o, "relationship", h.relationship) && required(o, "my_max_seq", h.my_max_seq) &&
           required(o, "pulled_seq", h.pulled_seq) && required(o, "has_key", h.has_key) &&
           optional(o, "key_id", h.key_id) && required(o, "want", h.want);
}

std::optional<SyncFrame> read_frame(const Value& o, Kind kind) {
    switch (kind) {
        case Kind::hello: {
            Hello h;
            if (!read_hello(o, h)) return std::nullopt;
            return SyncFrame(std::move(h));
        }
        case Kind::tomb: {
            Tomb t;
            if (!required(o, "entries", t.entries)) return std::nullopt;
            return SyncFrame(std::move(t));
        }
        case Kind::pull: {
            Pull p;
            if (!required(o, "after", p.after) || !optional(o, "tables", p.tables) ||
                !optional(o, "limit_rows", p.limit_rows))
                return std::nullopt;
            return SyncFrame(std::move(p));
        }
        case Kind::batch: {
            Batch b;
            if (!required(o, "rows", b.rows) || !required(o, "upto_seq", b.upto_seq) || !required(o, "more", b.more))
                return std::nullopt;
            return SyncFrame(std::move(b));
        }
        case Kind::row_part: {
            RowPart p;
            if (!required(o, "tbl", p.tbl) || !required(o, "pk", p.pk) || !required(o, "part", p.part) ||
                !required(o, "of", p.of) || !required(o, "data", p.data))
                return std::nullopt;
            return SyncFrame(std::move(p));
        }
        case Kind::ack: {
            Ack a;
            if (!required(o, "pulled_seq", a.pulled_seq)) return std::nullopt;
            return SyncFrame(a);
        }
        case Kind::digest: {
            Digest d;
            if (!required(o, "tables", d.tables)) return std::nullopt;
            return SyncFrame(std::move(d));
        }
        case Kind::key_offer: {
            KeyOffer k;
            if (!required(o, "offer_id", k.offer_id) || !required(o, "key_id", k.key_id) ||
                !required(o, "epoch", k.epoch) || !required(o, "expires_ms", k.expires_ms) || !required(o, "tag", k.tag))
                return std::nullopt;
            return SyncFrame(std::move(k));
        }
        case Kind::key_accept: {
            KeyAccept k;
            if (!required(o, "offer_id", k.offer_id) || !required(o, "tag", k.tag)) return std::nullopt;
            return SyncFrame(std::move(k));
        }
        case Kind::key_decline: {
            KeyDecline k;
            if (!required(o, "offer_id", k.offer_id)) return std::nullopt;
            return SyncFrame(std::move(k));
        }
        case Kind::key_deliver: {
            KeyDeliver k;
            if (!required(o, "offer_id", k.offer_id) || !required(o, "key_id", k.key_id) ||
                !required(o, "epoch", k.epoch) || !required(o, "sealed_key", k.sealed_key) || !required(o, "tag", k.tag))
                return std::nullopt;
            return SyncFrame(std::move(k));
        }
        case Kind::key_change: {
            KeyChange k;
            if (!required(o, "epoch", k.epoch) || !required(o, "new_key_id", k.new_key_id) ||
                !required(o, "sealed_key", k.sealed_key) || !required(o, "known_removed", k.known_removed) ||
                !required(o, "tag", k.tag) || !optional(o, "join_id", k.join_id))
                return std::nullopt;
            return SyncFrame(std::move(k));
        }
        case Kind::bye: {
            Bye b;
            if (!required(o, "reason", b.reason)) return std::nullopt;
            return SyncFrame(std::move(b));
        }
        case Kind::refused: {
            Refused r;
            if (!required(o, "reason", r.reason) || !required(o, "message", r.message)) return std::nullopt;
            return SyncFrame(std::move(r));
        }
    }
    return std::nullopt;
}

// The objects whose repeated names keep the last value: a row's lanes, a
// lane's columns (and what a column holds), a digest's tables. Every other
// object is a record.
bool is_map(std::span<const std::string> path) {
    if (path.size() == 1) return path[0] == "tables";
    if (path.size() < 2 || path[0] != "rows" || path[1] != "lanes") return false;
    return path.size() == 2 || (path.size() >= 4 && path[3] == "cols");
}

}  // namespace

std::string_view name_of(Kind kind) { return kind_names[static_cast<std::size_t>(kind)]; }

std::string FrameError::text() const {
    switch (variant) {
        case Truncated: return "truncated frame";
        case NotSyncFrame: return "not a sync frame";
        case TooLarge: return fmt::format("{} is {} bytes, over the {}-byte limit", what, size, limit);
        case TooMany: return fmt::format("{} holds {}, over the limit of {}", what, size, limit);
    }
    return "not a sync frame";
}

namespace {

std::optional<FrameError> check_row_count(const std::vector<Row>& rows) {
    if (rows.size() > max_batch_rows) return FrameError::too_many("batch.rows", rows.size(), max_batch_rows);
    return std::nullopt;
}

std::optional<FrameError> check_rows_json(std::size_t size) {
    if (size > max_rows_json) return FrameError::too_large("batch.rows", size, max_rows_json);
    return std::nullopt;
}

}  // namespace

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
            Writer w(Writer::count);
            write_rows(w, rows);
            if (!w.ok()) return FrameError::not_sync_frame();
            return check_rows_json(w.size());
        }
        case Kind::row_part: {
            const auto& p = frame.as<RowPart>();
            if (p.of < 1 || p.of > max_parts) return FrameError::too_many("row_part.of", p.of, max_parts);
            if (p.part >= p.of) return FrameError::too_many("row_part.part", p.part, p.of - 1);
            if (p.data.size() > max_part_data) return FrameError::too_large("row_part.data", p.data.size(), max_part_data);
            return std::nullopt;
        }
        case Kind::key_change: {
            const auto n = frame.as<KeyChange>().known_removed.size();
            if (n > max_known_removed) return FrameError::too_many("key_change.known_removed", n, max_known_removed);
            return std::nullopt;
        }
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
    std::size_t rows_json = 0;
    std::visit(BodyWriter{w, &rows_json}, frame.v);
    w.close();
    if (!w.ok()) return std::unexpected(FrameError::not_sync_frame());
    if (batch)
        if (auto over = check_rows_json(rows_json)) return std::unexpected(*over);
    auto out = std::move(w.out());
    const auto n = out.size() - 4;
    if (n > max_body) return std::unexpected(FrameError::too_large("frame", n, max_body));
    if (auto over = over_kind_limit(frame.kind(), n)) return std::unexpected(*over);
    out[0] = static_cast<char>(n >> 24);
    out[1] = static_cast<char>(n >> 16);
    out[2] = static_cast<char>(n >> 8);
    out[3] = static_cast<char>(n);
    return out;
}

std::expected<SyncFrame, FrameError> decode(std::string_view bytes) {
    if (bytes.size() < 4) return std::unexpected(FrameError::truncated());
    const std::uint32_t n = (std::uint32_t(std::uint8_t(bytes[0])) << 24) | (std::uint32_t(std::uint8_t(bytes[1])) << 16) |
                            (std::uint32_t(std::uint8_t(bytes[2])) << 8) | std::uint32_t(std::uint8_t(bytes[3]));
    if (n > max_body) return std::unexpected(FrameError::too_large("frame", n, max_body));
    if (bytes.size() != std::size_t{n} + 4) return std::unexpected(FrameError::truncated());
    const auto body = bytes.substr(4);
    if (!utf8::is_valid(body)) return std::unexpected(FrameError::not_sync_frame());
    static const json::RepeatableObjects maps = is_map;
    auto value = json::parse(body, maps);
    if (!value || !value->is_object()) return std::unexpected(FrameError::not_sync_frame());
    auto* t = member(*value, "t");
    if (!t || !t->is_string()) return std::unexpected(FrameError::not_sync_frame());
    const auto tag = t->get<std::string>();
    auto known = std::find(kind_names.begin(), kind_names.end(), tag);
    if (known == kind_names.end()) return std::unexpected(FrameError::not_sync_frame());
    const auto kind = static_cast<Kind>(known - kind_names.begin());
    auto frame = read_frame(*value, kind);
    if (!frame) return std::unexpected(FrameError::not_sync_frame());
    if (auto broken = check(*frame)) return std::unexpected(*broken);
    if (auto over = over_kind_limit(kind, n)) return std::unexpected(*over);
    return std::move(*frame);
}

std::optional<std::string> row_json(const Row& row) {
    Writer w;
    write_row(w, row);
    if (!w.ok()) return std::nullopt;
    return std::move(w.out());
}

std::optional<std::size_t> row_json_length(const Row& row) {
    Writer w(Writer::count);
    write_row(w, row);
    if (!w.ok()) return std::nullopt;
    return w.size();
}

std::optional<Row> row_from_json(std::string_view text) {
    if (!utf8::is_valid(text)) return std::nullopt;
    static const json::RepeatableObjects maps = [](std::span<const std::string> path) {
        return !path.empty() && path[0] == "lanes" && (path.size() == 1 || (path.size() >= 3 && path[2] == "cols"));
    };
    auto value = json::parse(text, maps);
    Row row;
    if (!value || !read(*value, row)) return std::nullopt;
    return row;
}

std::size_t tomb_entry_length(const TombEntry& e) {
    Writer w(Writer::count);
    write_tomb_entry(w, e);
    return w.size();
}

std::string hello_transcript_json(const Hello& hello) {
    Writer w(Writer::lossy);
    w.open();
    write_hello(w, hello, false);
    w.close();
    return std::move(w.out());
}

}  // namespace tolvar::link::sync_wire
