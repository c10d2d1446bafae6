#include "sync_transport.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <future>
#include <map>
#include <system_error>
#include <utility>

#include "device_link/primitives.h"
#include "device_link/store.h"
#include "sync/merge.h"
#include "sync/registry.h"
#include "sync/sqlite_store.h"
#include "sync/triggers.h"
#include "sync_calls.h"
#include "sync_labels.h"
#include "timing.h"
#include "utf8.h"

namespace tolvar::link::sync_transport {

namespace dl = tolvar::device_link;
namespace wire = tolvar::link::sync_wire;
namespace keys = tolvar::link::sync_keys;
using namespace tolvar::link::sync_calls;
using sync::apply::IncomingRow;
using sync::merge::Stamp;
using sync::merge::StoredRow;
using sync::merge::Value;

namespace {

constexpr std::string_view not_yours = "This device is not the one you paired.";
constexpr std::string_view other_group = "This device already belongs to a different sync group.";
constexpr std::string_view not_accepted = "This device sent something Tolvar does not accept.";


std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? std::numeric_limits<std::int64_t>::max()
                                                         : std::numeric_limits<std::int64_t>::min();
    return out;
}

std::int64_t as_position(std::uint64_t v) {
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(v);
}

std::uint64_t as_wire(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

wire::Pull pull_after(std::int64_t after) { return wire::Pull{as_wire(after), std::nullopt, default_pull_rows}; }

wire::ColumnValue wire_value(const Value& v) {
    if (auto* i = v.integer()) return *i;
    if (auto* t = v.text()) return *t;
    if (auto* e = v.entries()) return sync::merge::note_json(*e);
    return std::monostate{};
}

Value store_value(const wire::ColumnValue& v) {
    if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
    if (auto* t = std::get_if<std::string>(&v)) return *t;
    return {};
}

std::size_t row_measure(const wire::Row& row) { return wire::row_json_length(row).value_or(unmeasurable_row) + 2; }

// The lanes of every synced table, made once: each row sent or received
// looks its table's up.
const std::vector<sync::merge::MergeLane>& lanes_of(const sync::registry::TableSpec& spec) {
    static const auto all = [] {
        std::map<const sync::registry::TableSpec*, std::vector<sync::merge::MergeLane>> out;
        for (const auto& t : sync::registry::tables()) out.emplace(&t, sync::merge::merge_lanes(t));
        return out;
    }();
    static const std::vector<sync::merge::MergeLane> none;
    auto found = all.find(&spec);
    return found == all.end() ? none : found->second;
}

// Cuts a row's JSON into pieces that each fit a frame once escaped, at
// character boundaries; none when more than sixteen would be needed.
std::optional<std::vector<wire::RowPart>> cut_into_pieces(const wire::Row& row, const std::string& json) {
    const auto overhead = wire::encode(wire::RowPart{row.tbl, row.pk, 15, 16, ""});
    if (!overhead) return std::nullopt;
    const std::size_t room = wire::max_body - (overhead->size() - 4);
    std::vector<std::string> texts;
    std::size_t at = 0;
    while (at < json.size()) {
        std::size_t raw = 0, escaped = 0;
        while (at + raw < json.size()) {
            // A whole character at a time, so every piece is UTF-8 of its own.
            const auto lead = static_cast<unsigned char>(json[at + raw]);
            const std::size_t width = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            const std::size_t cost = (lead == '"' || lead == '\\') ? 2 : lead < 0x20 ? 6 : width;
            if (raw + width > wire::max_part_data || escaped + cost > room) break;
            raw += width;
            escaped += cost;
        }
        if (raw == 0) return std::nullopt;
        texts.push_back(json.substr(at, raw));
        at += raw;
        if (texts.size() > wire::max_parts) return std::nullopt;
    }
    std::vector<wire::RowPart> pieces;
    for (std::size_t i = 0; i < texts.size(); ++i)
        pieces.push_back(wire::RowPart{row.tbl, row.pk, static_cast<std::uint32_t>(i),
                                       static_cast<std::uint32_t>(texts.size()), std::move(texts[i])});
    return pieces;
}

}  // namespace

// ---- Context

SyncContext SyncContext::over(db::SharedChatDb store, std::string name, device_link::DeviceKind kind,
                              secrets::SharedSecretStore secrets) {
    return SyncContext{std::move(store), std::make_shared<Shared<std::string>>(std::move(name)),
                       std::make_shared<Shared<device_link::DeviceKind>>(kind),
                       std::make_shared<Shared<Observer>>(Observer{}), nullptr, std::move(secrets)};
}

std::int64_t SyncContext::now() const { return clock ? clock() : device_link::wall_ms(); }

Result<sync::scope::Scope> SyncContext::scope() const {
    const bool on_mobile = on_metered();
    return store->with_conn([&](db::Connection& conn) { return sync::scope::read_scope(conn, on_mobile); });
}

void SyncContext::notify() const {
    if (!observer) return;
    auto callback = observer->get();
    if (callback) callback();
}

std::mutex& person_key_lock() {
    static std::mutex lock;
    return lock;
}

// ---- Hlc

std::optional<Hlc> parse_hlc(std::string_view text) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < 0) return std::nullopt;
    return Hlc{static_cast<std::uint64_t>(v) >> 16, static_cast<std::uint32_t>(v & 0xFFFF)};
}

std::string hlc_text(std::uint64_t ms, std::uint32_t counter) {
    if (ms >= sync::sqlite_store::ms_limit) return "0";
    return std::to_string((ms << 16) | (counter & 0xFFFF));
}

// ---- Hello and handshake

std::expected<BuiltHello, std::string> build_hello(const SyncContext& ctx, std::string_view peer_key, bool dialled,
                                                   std::vector<std::string> addrs) {
    auto loaded = keys::load_person_key(*ctx.store, *ctx.secrets);
    if (!loaded) return std::unexpected(loaded.error());
    auto key = std::move(*loaded);
    const auto name = ctx.name ? ctx.name->get() : std::string("Device");
    const auto kind = ctx.kind ? ctx.kind->get() : device_link::DeviceKind::computer;
    if (addrs.size() > wire::max_addrs) addrs.resize(wire::max_addrs);
    auto facts = hello_facts_call(*ctx.store, peer_key);
    if (!facts) return std::unexpected(facts.error().message());
    auto nonce = dl::random_bytes(16);
    if (!nonce) return std::unexpected(nonce.error().message());
    if (nonce->size() != 16) return std::unexpected("failed to generate session nonce");

    Hello h;
    h.proto = 1;
    h.device_id = facts->device_id;
    h.epoch = 1;
    h.name = name;
    h.kind = std::string(dl::name_of(kind));
    h.role = dialled ? wire::SyncRole::server : wire::SyncRole::client;
    h.caps = {"chats", "memory"};
    // The lanes added since the first builds that sync: an earlier build
    // reads past these names, and a peer sends only the lanes named here.
    for (const auto& lane : spoken_lanes(ctx)) h.caps.push_back(std::string(lane_cap) + lane);
    h.now_ms = ctx.now();
    h.schema_rev = 1;
    h.registry_hash = sync::triggers::schema_rev();
    h.allow_sync = facts->allow;
    std::copy(nonce->begin(), nonce->end(), h.session_nonce.begin());
    h.addrs = std::move(addrs);
    h.key_epoch = key ? key->epoch() : 0;
    h.group_names = {name};
    h.last_sync_any = facts->last_sync;
    h.relationship = wire::Relationship::own;
    h.my_max_seq = as_wire(facts->highest);
    h.pulled_seq = as_wire(facts->pulled);
    h.has_key = key.has_value();
    if (key) h.key_id = key->key_id();
    h.want = facts->want;
    return BuiltHello{std::move(h), std::move(key)};
}

HandshakeVerdict validate_handshake(const SyncContext& ctx, std::string_view peer_key, const Hello& ours,
                                    const Hello& peer, std::int64_t elapsed_ms) {
    auto refuse = [](std::string reason, std::string message) {
        return HandshakeVerdict{HandshakeVerdict::Refuse, wire::Refused{std::move(reason), std::move(message)}, {}};
    };
    auto fail = [](const CoreError& e) { return HandshakeVerdict{HandshakeVerdict::Fail, {}, e.message()}; };
    const auto devices = ctx.devices();
    const bool as_client = devices.is_paired(peer_key, dl::DeviceRole::client).value_or(false);
    if (!as_client && !devices.is_paired(peer_key, dl::DeviceRole::server).value_or(false))
        return refuse("not_paired", "This device is not paired.");
    if (peer.proto != 1) return refuse("proto", "Update Tolvar on both devices to sync.");

    const auto skew = saturating_sub(saturating_sub(peer.now_ms, ours.now_ms), std::max<std::int64_t>(elapsed_ms, 0) / 2);
    const std::uint64_t off = skew == std::numeric_limits<std::int64_t>::min()
                                  ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                  : static_cast<std::uint64_t>(skew < 0 ? -skew : skew);
    if (off > static_cast<std::uint64_t>(max_clock_skew_ms)) {
        auto message = fmt::format(
            "The clock on {} is off by {} minutes. Set its date and time to automatic, then sync again.", peer.name,
            off / 60'000);
        (void)set_last_error_call(*ctx.store, peer_key, message);
        ctx.notify();
        return refuse("clock", std::move(message));
    }

    if (auto recorded = record_peer_hello_call(*ctx.store, peer_key, peer.device_id, peer.name, peer.kind,
                                               peer.allow_sync, false);
        !recorded)
        return fail(recorded.error());
    if (!peer.addrs.empty() && as_client) {
        std::string joined;
        for (const auto& a : peer.addrs) joined += (joined.empty() ? "" : ",") + a;
        auto stored = devices.get(peer_key, dl::DeviceRole::client);
        if (stored && *stored && (!(*stored)->addr || (*stored)->addr->empty()))
            (void)devices.set_addr(peer_key, dl::DeviceRole::client, joined);
    }
    ctx.notify();
    if (!ours.allow_sync) return refuse("sync_off", "Sync is off for this device.");
    if (!peer.allow_sync) return refuse("sync_off", fmt::format("Sync is off on {}.", peer.name));
    if (auto on = enable_sync_call(*ctx.store); !on) return fail(on.error());
    // Clocks that agree now can still leave this device's stamps days ahead,
    // from a time its clock was wrong: past the peer's bound, every change
    // made here would be refused there for good.
    if (auto rewound = rewind_clock_call(*ctx.store, peer.now_ms, ctx.now()); !rewound) return fail(rewound.error());
    return {};
}

bool provider_is_dialler(const Hello& d, const Hello& l) {
    if (d.has_key && !l.has_key) return true;
    if (l.has_key && !d.has_key) return false;
    if (d.has_key && l.has_key && d.key_id && l.key_id && *d.key_id != *l.key_id) return *d.key_id < *l.key_id;
    return !(d.device_id < l.device_id);
}

// ---- Shared state

std::expected<std::optional<PersonKey>, std::string> SharedSyncState::current_key() const {
    if (person_key) return person_key;
    return keys::load_person_key(*ctx.store, *ctx.secrets);
}

std::optional<Hello> SharedSyncState::proof_hello() const {
    if (!person_key || !peer_hello) return std::nullopt;
    Hello h = our_hello;
    h.person_proof = person_key->proof(keys::hello_transcript(our_hello, *peer_hello));
    return h;
}

std::expected<wire::KeyOffer, std::string> SharedSyncState::make_key_offer() {
    if (!binding) return std::unexpected("missing session binding");
    if (!person_key) {
        // Another session may have made or received the key since this one's
        // Hello: it is read again under the lock, and only made when absent.
        std::lock_guard key_guard(person_key_lock());
        auto stored = keys::load_person_key(*ctx.store, *ctx.secrets);
        if (!stored) return std::unexpected(stored.error());
        if (*stored) {
            person_key = std::move(*stored);
        } else {
            auto made = PersonKey::generate(1, {});
            if (!made) return std::unexpected(made.error().message());
            if (auto saved = keys::save_person_key(*ctx.store, *ctx.secrets, *made); !saved)
                return std::unexpected(saved.error());
            person_key = std::move(*made);
        }
    }
    auto id = dl::random_bytes(8);
    if (!id) return std::unexpected(id.error().message());
    wire::KeyOffer offer;
    offer.offer_id = dl::hex(*id);
    offer.key_id = person_key->key_id();
    offer.epoch = person_key->epoch();
    offer.expires_ms = ctx.now() + offer_lifetime_ms;
    offer.tag = keys::offer_tag(*binding, offer.offer_id, offer.key_id, offer.epoch, offer.expires_ms);
    pending_offer = offer.offer_id;
    return offer;
}

Result<std::vector<wire::TombEntry>> SharedSyncState::read_local_tombstones() {
    auto records = read_tombstones_call(*ctx.store);
    if (!records) return std::unexpected(records.error());
    std::stable_sort(records->begin(), records->end(), [](const auto& a, const auto& b) {
        return std::tie(a.stamp.ms, a.stamp.counter) > std::tie(b.stamp.ms, b.stamp.counter);
    });
    // {"t":"tomb","entries":[]} and a comma between entries.
    std::size_t total = 25;
    std::vector<wire::TombEntry> out;
    const auto left_out = peer_hello ? lanes_left_out(ctx, *peer_hello) : LaneNames{};
    for (auto& r : *records) {
        // A removal from a table the peer's build does not name is sent
        // with the list once it names it, as the table's rows are.
        if (const auto* spec = sync::registry::table(r.tbl); spec && withheld_whole(*spec, left_out)) continue;
        wire::TombEntry e{std::move(r.tbl), std::move(r.pk), hlc_text(r.stamp.ms, r.stamp.counter), std::move(r.stamp.dev)};
        // Not UTF-8, it would spoil the whole list: named, and not sent.
        if (auto why = wire::text_not_unicode(e)) {
            skipped_rows.push_back(fmt::format("{} {}: {}", e.tbl, utf8::lossy(e.pk), *why));
            ++skipped_for_text;
            continue;
        }
        const auto length = wire::tomb_entry_length(e) + (out.empty() ? 0 : 1);
        if (total + length > wire::max_body) break;
        total += length;
        out.push_back(std::move(e));
    }
    return out;
}

void SharedSyncState::mark_key_shared() const { (void)mark_key_shared_call(*ctx.store, peer_key); }

void SharedSyncState::name_standing_refusals() {
    if (auto here = refused_here_call(*ctx.store, peer_device_id, refusals))
        for (auto& r : *here)
            if (!std::ranges::any_of(refusals, [&](const auto& t) { return t.table == r.table && t.pk == r.pk; }))
                refused_before.push_back(std::move(r));
    auto standing = standing_refusals_call(*ctx.store, peer_device_id);
    if (!standing) return;
    for (auto& [r, kept_here] : *standing) {
        if (kept_here) {
            const auto named = fmt::format("{} {}: ", r.table, utf8::lossy(r.pk));
            if (std::ranges::any_of(skipped_rows, [&](const std::string& s) { return s.starts_with(named); })) continue;
            skipped_rows.push_back(named + r.reason);
            ++skipped_for_text;
            continue;
        }
        if (std::ranges::any_of(refused_there, [&](const auto& t) { return t.table == r.table && t.pk == r.pk; })) continue;
        refused_there.push_back(std::move(r));
        ++refused_there_count;
    }
}

void SharedSyncState::record_sync_ok() {
    (void)record_sync_ok_call(*ctx.store, peer_key, pulled_seq, pushed_seq, ctx.now());
    name_standing_refusals();
    // By how much a clock ran ahead, where rows were refused for it: the
    // peer's, by its rows refused here; this device's, by its rows the peer
    // refused.
    auto most_ahead = [](std::initializer_list<const std::vector<sync::apply::Refusal>*> lists) {
        std::int64_t days = 0;
        for (const auto* list : lists)
            for (const auto& r : *list)
                if (auto d = sync::apply::ahead_days(r.reason)) days = std::max(days, *d);
        return days;
    };
    if (auto text = incomplete_text(skipped_rows.size() - skipped_for_text + refusals.size() + refused_before.size(), left_out,
                                    refused_there_count, skipped_for_text, most_ahead({&refusals, &refused_before}),
                                    most_ahead({&refused_there})))
        (void)set_last_error_call(*ctx.store, peer_key, *text);
    ctx.notify();
}

std::optional<std::string> incomplete_text(std::size_t refused, const std::vector<sync::apply::LeftOutItem>& left_out,
                                           std::uint64_t refused_there, std::size_t not_unicode_here,
                                           std::int64_t peer_ahead_days, std::int64_t own_ahead_days) {
    if (refused == 0 && left_out.empty() && refused_there == 0 && not_unicode_here == 0) return std::nullopt;
    std::string text = fmt::format("Some changes did not sync: {} refused, {} left out of full lists.", refused,
                                   left_out.size());
    if (refused_there > 0) text += fmt::format(" Refused by the other device: {}.", refused_there);
    if (not_unicode_here > 0) text += fmt::format(" Not sent for text that is not Unicode: {}.", not_unicode_here);
    if (refused > 0 && peer_ahead_days > 0)
        text += fmt::format(" The other device's clock ran ahead by about {} days.", peer_ahead_days);
    if (refused_there > 0 && own_ahead_days > 0)
        text += fmt::format(" This device's clock ran ahead by about {} days.", own_ahead_days);
    // What this device held and lost is named by the person's own words.
    std::string names;
    for (const auto& l : left_out) {
        if (!l.held_here) continue;
        names += fmt::format("{}{}", names.empty() ? "" : ", ",
                             l.column == "tag" ? fmt::format("\"{}\"", l.item) : l.item);
    }
    if (!names.empty()) text += fmt::format(" Left out here: {}.", names);
    return text;
}

// ---- Rows between the wire and the store

std::vector<std::string> spoken_lanes(const SyncContext& ctx) {
    if (ctx.speaks) return *ctx.speaks;
    std::vector<std::string> out;
    for (auto name : sync::registry::announced_lanes()) out.emplace_back(name);
    return out;
}

std::vector<std::string> named_lanes(const Hello& hello) {
    std::vector<std::string> out;
    for (const auto& cap : hello.caps)
        if (cap.starts_with(lane_cap)) out.push_back(cap.substr(lane_cap.size()));
    return out;
}

LaneNames lanes_left_out(const SyncContext& ctx, const Hello& peer) {
    const auto ours = spoken_lanes(ctx);
    const auto theirs = named_lanes(peer);
    LaneNames out;
    for (auto name : sync::registry::announced_lanes())
        if (std::ranges::find(ours, name) == ours.end() || std::ranges::find(theirs, name) == theirs.end())
            out.emplace(name);
    return out;
}

LaneNames lanes_unspoken(const SyncContext& ctx) {
    const auto ours = spoken_lanes(ctx);
    LaneNames out;
    for (auto name : sync::registry::announced_lanes())
        if (std::ranges::find(ours, name) == ours.end()) out.emplace(name);
    return out;
}

bool withheld_whole(const sync::registry::TableSpec& spec, const LaneNames& left_out) {
    if (spec.lanes.empty()) return false;
    for (const auto& lane : spec.lanes)
        if (lane.announced.empty() || !left_out.contains(lane.announced)) return false;
    return true;
}

sync_wire::Row wire_row(const IncomingRow& row, const LaneNames& left_out, std::vector<std::string>* withheld) {
    wire::Row out{std::string(row.table->name), row.pk, {}, std::nullopt};
    if (row.deleted()) {
        if (withheld && withheld_whole(*row.table, left_out))
            for (const auto& lane : row.table->lanes) withheld->emplace_back(lane.announced);
        const auto& stamp = std::get<Stamp>(row.body);
        out.deleted = wire::Stamp{hlc_text(stamp.ms, stamp.counter), stamp.dev};
        return out;
    }
    const auto& live = *row.live();
    // What rides with the key in the first lane sent: the columns set at
    // insert, and those of a lane left out, as the builds before it held
    // them, so a row they take whole is whole.
    std::vector<std::string_view> riding;
    for (const auto* group : {&row.table->key, &row.table->insert_only}) riding.insert(riding.end(), group->begin(), group->end());
    for (const auto& lane : row.table->lanes) {
        if (lane.announced.empty() || !left_out.contains(lane.announced)) continue;
        riding.insert(riding.end(), lane.columns.begin(), lane.columns.end());
        if (withheld && live.stamps.contains(lane.name)) withheld->emplace_back(lane.announced);
    }
    bool first = true;
    for (const auto& lane : lanes_of(*row.table)) {
        auto stamp = live.stamps.find(lane.name);
        if (stamp == live.stamps.end()) continue;
        const auto spec = std::ranges::find(row.table->lanes, lane.name, &sync::registry::LaneSpec::name);
        if (spec != row.table->lanes.end() && !spec->announced.empty() && left_out.contains(spec->announced)) continue;
        wire::Lane l{hlc_text(stamp->second.ms, stamp->second.counter), stamp->second.dev, {}};
        for (auto c : lane.columns)
            if (auto* v = live.cols.get(c)) l.cols.insert_or_assign(std::string(c), wire_value(*v));
        if (first) {
            for (auto c : riding)
                if (auto* v = live.cols.get(c)) l.cols.insert_or_assign(std::string(c), wire_value(*v));
            first = false;
        }
        out.lanes.insert_or_assign(lane.name, std::move(l));
    }
    return out;
}

std::expected<std::optional<IncomingRow>, std::string> incoming_row(const wire::Row& row,
                                                                    std::vector<sync::apply::Refusal>* refused,
                                                                    const LaneNames& unspoken) {
    const auto* spec = sync::registry::table(row.tbl);
    // A table a newer build syncs: the row alone is refused, named.
    if (!spec) {
        if (refused) refused->push_back({row.tbl, row.pk, fmt::format("{} is not a table this device syncs", row.tbl)});
        return std::nullopt;
    }
    if (row.deleted) {
        auto hlc = parse_hlc(row.deleted->hlc);
        if (!hlc) return std::unexpected(fmt::format("invalid tombstone hlc {}", row.deleted->hlc));
        return IncomingRow::deletion(*spec, row.pk, Stamp{row.deleted->dev, hlc->ms, hlc->counter});
    }
    const auto& lanes = lanes_of(*spec);
    auto in = [](const std::vector<std::string_view>& names, std::string_view column) {
        return std::find(names.begin(), names.end(), column) != names.end();
    };
    auto synced = [&](std::string_view column) {
        if (in(spec->key, column) || in(spec->insert_only, column)) return true;
        return std::any_of(lanes.begin(), lanes.end(), [&](const auto& l) { return in(l.columns, column); });
    };
    // A lane this build does not speak, or one holding a column it does not
    // know, is a newer build's: that lane alone is refused, named, and the
    // rest of the row is taken; the columns riding with the key that this
    // build knows stay.
    bool refused_any = false;
    StoredRow stored;
    for (const auto& [name, lane] : row.lanes) {
        const auto known = std::ranges::find(spec->lanes, std::string_view(name), &sync::registry::LaneSpec::name);
        const bool spoken = spec->lanes.empty() ? name == "row"
                                                : known != spec->lanes.end() &&
                                                      (known->announced.empty() || !unspoken.contains(known->announced));
        auto hlc = parse_hlc(lane.hlc);
        if (!hlc) return std::unexpected(fmt::format("invalid lane hlc {}", lane.hlc));
        const auto unknown = std::ranges::find_if(lane.cols, [&](const auto& c) { return !synced(c.first); });
        if (!spoken || unknown != lane.cols.end()) {
            refused_any = true;
            if (refused)
                refused->push_back({row.tbl, row.pk,
                                    !spoken ? fmt::format("{}.{} is not a sync lane this device knows", row.tbl, name)
                                            : fmt::format("its {} lane holds {}.{}, a column this device does not know",
                                                          name, row.tbl, unknown->first)});
            for (const auto& [column, value] : lane.cols)
                if (in(spec->key, column) || in(spec->insert_only, column)) stored.cols.insert_or_assign(column, store_value(value));
            continue;
        }
        stored.set_lane_stamp(name, Stamp{lane.dev, hlc->ms, hlc->counter});
        for (const auto& [column, value] : lane.cols) stored.cols.insert_or_assign(column, store_value(value));
    }
    // No lane left to take: nothing of the row is.
    if (refused_any && stored.stamps.empty()) return std::nullopt;
    auto incoming = IncomingRow::row(row.tbl, row.pk, std::move(stored));
    if (!incoming) return std::unexpected(fmt::format("unknown table {}", row.tbl));
    return std::move(*incoming);
}

// ---- The handler

namespace {

class Answer {
public:
    explicit Answer(SharedSyncState& s) : s_(s) {}

    Step hello(const Hello& received) {
        if (!s_.person_key || !received.person_proof ||
            !s_.person_key->proof_matches(keys::hello_transcript(s_.our_hello, received), *received.person_proof))
            return Step::refuse("no_key", std::string(not_yours));
        s_.mark_key_shared();
        const auto& peer = *s_.peer_hello;
        const bool same = s_.our_hello.same_key(peer);
        const bool provides = s_.dialler ? provider_is_dialler(s_.our_hello, peer) : !provider_is_dialler(peer, s_.our_hello);
        if (s_.dialler ? (!same && provides) : (same || provides)) return proof();
        return Step::nothing();
    }

    Step key_offer(const wire::KeyOffer& o) {
        if (o.expires_ms < s_.ctx.now()) return Step::refuse("expired", "This offer has expired. Turn it on again.");
        if (!dl::same_text(keys::offer_tag(*s_.binding, o.offer_id, o.key_id, o.epoch, o.expires_ms), o.tag))
            return Step::refuse("bad_offer", std::string(not_accepted));
        auto current = s_.current_key();
        if (!current) return Step::refuse("failed", current.error());
        if (*current && (*current)->key_id() != o.key_id) return Step::refuse("key_conflict", std::string(other_group));
        s_.accepted_offer = o.offer_id;
        return Step::send(wire::KeyAccept{o.offer_id, keys::accept_tag(*s_.binding, o.offer_id)});
    }

    Step key_accept(const wire::KeyAccept& a) {
        if (!s_.pending_offer || *s_.pending_offer != a.offer_id ||
            !dl::same_text(keys::accept_tag(*s_.binding, a.offer_id), a.tag))
            return Step::refuse("bad_offer", std::string(not_accepted));
        if (!s_.person_key) return Step::refuse("no_key", std::string(not_yours));
        const PersonKey key = *s_.person_key;
        wire::KeyDeliver d{a.offer_id, key.key_id(), key.epoch(), {}, {}};
        auto sealed = s_.binding->seal(key.secret(), keys::deliver_context(d.offer_id, d.key_id, d.epoch));
        if (!sealed) return Step::refuse("failed", sealed.error().message());
        d.sealed_key = std::move(*sealed);
        d.tag = keys::deliver_tag(*s_.binding, d);
        return Step::send(std::move(d));
    }

    Step key_deliver(const wire::KeyDeliver& d) {
        if (!s_.accepted_offer || *s_.accepted_offer != d.offer_id ||
            !dl::same_text(keys::deliver_tag(*s_.binding, d), d.tag))
            return Step::refuse("bad_offer", std::string(not_accepted));
        auto opened = s_.binding->open(d.sealed_key, keys::deliver_context(d.offer_id, d.key_id, d.epoch));
        if (!opened) return Step::refuse("bad_offer", std::string(not_accepted));
        auto key = PersonKey::from_secret(*opened, d.epoch, {});
        std::fill(opened->begin(), opened->end(), '\0');
        if (!key || key->key_id() != d.key_id) return Step::refuse("bad_offer", std::string(not_accepted));
        {
            // The stored key is read afresh under the lock: another session
            // may have stored one since this session began.
            std::lock_guard key_guard(person_key_lock());
            auto held = s_.current_key();
            if (!held) return Step::refuse("failed", held.error());
            auto& current = *held;
            if (!current) {
                if (auto saved = keys::save_person_key(*s_.ctx.store, *s_.ctx.secrets, *key); !saved)
                    return Step::refuse("failed", saved.error());
            } else if (current->key_id() != key->key_id() || !current->same_secret(*key)) {
                return Step::refuse("key_conflict", std::string(other_group));
            }
        }
        s_.person_key = std::move(*key);
        s_.mark_key_shared();
        return proof();
    }

    Step tomb(const wire::Tomb& t) {
        std::vector<IncomingRow> deletions;
        for (const auto& e : t.entries) {
            auto hlc = parse_hlc(e.hlc);
            const auto* spec = sync::registry::table(e.tbl);
            if (hlc && !spec) s_.refusals.push_back({e.tbl, e.pk, fmt::format("{} is not a table this device syncs", e.tbl)});
            if (!hlc || !spec) continue;
            deletions.push_back(IncomingRow::deletion(*spec, e.pk, Stamp{e.dev, hlc->ms, hlc->counter}));
        }
        // An entry whose text is not Unicode is refused alone, as a row is.
        for (const auto& u : t.unreadable) s_.refusals.push_back({u.tbl, u.pk, u.reason});
        if (!deletions.empty()) {
            auto applied = apply_tombs_call(*s_.ctx.store, s_.peer_device_id, s_.ctx.now(), deletions);
            if (!applied) return Step::refuse("bad_row", applied.error().message());
            s_.rows_applied += static_cast<std::int64_t>(applied->applied);
            // A deletion the store refused is named in the ack as a row is.
            for (auto& r : applied->refusals) s_.refusals.push_back(std::move(r));
        }
        if (s_.dialler) return Step::send(pull_after(s_.pulled_seq));
        auto tombs = s_.read_local_tombstones();
        if (!tombs) return Step::refuse("failed", tombs.error().message());
        return Step::send(wire::Tomb{std::move(*tombs)});
    }

    Step pull(const wire::Pull& p) {
        const std::uint32_t limit = std::clamp<std::uint32_t>(p.limit_rows.value_or(default_pull_rows), 1, 1000);
        const auto after = as_position(p.after);
        auto& pieces = s_.outgoing_pieces;
        if (pieces && pieces->after != after) pieces.reset();
        if (pieces && pieces->next < pieces->pieces.size()) return Step::send(pieces->pieces[pieces->next++]);

        auto prepared = next_page(after, limit);
        if (!prepared) return Step::refuse("failed", prepared.error().message());
        const auto* page = &prepared->page;
        std::vector<wire::Row> rows;
        std::size_t total = 2;
        std::int64_t upto = after;
        bool cut = false;
        std::size_t start = 0;
        if (pieces) {
            // Every piece is out: this batch covers the row they carried.
            if (!page->items.empty() && page->items[0].seq == pieces->seq) {
                upto = pieces->seq;
                ++s_.rows_sent;
                start = 1;
            }
            pieces.reset();
        }
        const auto leaving_out = left_out();
        for (std::size_t i = start; i < page->items.size(); ++i) {
            const auto& item = page->items[i];
            // A table the peer's build does not name: kept for it, not sent.
            if (withheld_whole(*item.row.table, leaving_out)) {
                upto = item.seq;
                continue;
            }
            auto& row = prepared->rows[i];
            const auto measure = prepared->measures[i];
            if (measure > batch_budget) {
                if (!rows.empty() || upto != after) {
                    cut = true;  // the row starts the next answer
                    break;
                }
                // A row whose stored text is not UTF-8 (an older build's, a
                // damaged store's) no writer can send: it is named for it and
                // kept aside for this peer, as a row the peer refused, until
                // it changes.
                if (auto why = wire::text_not_unicode(row)) {
                    s_.skipped_rows.push_back(fmt::format("{} {}: {}", row.tbl, utf8::lossy(row.pk), *why));
                    ++s_.skipped_for_text;
                    (void)keep_refused_call(*s_.ctx.store, s_.peer_device_id,
                                            {{row.tbl, row.pk, *why}}, item.seq, true);
                    upto = item.seq;
                    continue;
                }
                auto json = wire::row_json(row);
                auto cut_pieces = json ? cut_into_pieces(row, *json) : std::nullopt;
                if (!cut_pieces) {
                    s_.skipped_rows.push_back(fmt::format("{} {} is {} bytes, too large to sync", row.tbl, row.pk,
                                                          json ? json->size() : unmeasurable_row));
                    upto = item.seq;
                    continue;
                }
                s_.outgoing_pieces = OutgoingPieces{after, item.seq, std::move(*cut_pieces), 1};
                return Step::send(s_.outgoing_pieces->pieces[0]);
            }
            if (!rows.empty() && total + measure > batch_budget) {
                cut = true;
                break;
            }
            rows.push_back(std::move(row));
            total += measure;
            upto = item.seq;
        }
        if (!cut && !page->more && page->last_seq > upto) upto = page->last_seq;
        s_.rows_sent += static_cast<std::int64_t>(rows.size());
        if (page->more || cut) read_ahead(upto, limit);
        return Step::send(wire::Batch{std::move(rows), as_wire(upto), page->more || cut});
    }

    Step row_part(const wire::RowPart& p) {
        auto& in = s_.incoming_pieces;
        if (p.part == 0) in = IncomingPieces{p.tbl, p.pk, p.of, 0, {}};
        if (!in || in->tbl != p.tbl || in->pk != p.pk || in->of != p.of || in->next != p.part) {
            in.reset();
            return Step::refuse("bad_row", "the pieces of a row came out of order");
        }
        if (in->data.size() + p.data.size() > max_joined_row) {
            in.reset();
            return Step::refuse("bad_row", fmt::format("{} {} holds more than {} bytes, more than any row this device "
                                                       "would write",
                                                       p.tbl, p.pk, max_joined_row));
        }
        in->data += p.data;
        // A piece whose text is not Unicode spoils its row alone: the rest of
        // the pieces are taken, and the row is refused at the last of them.
        if (p.unreadable && !in->unreadable) in->unreadable = p.unreadable;
        if (++in->next < in->of) return Step::send(pull_after(s_.pulled_seq));
        if (in->unreadable) {
            s_.refusals.push_back({p.tbl, in->unreadable->named_by_place ? in->unreadable->pk : p.pk, in->unreadable->reason});
            in.reset();
            return Step::send(pull_after(s_.pulled_seq));
        }
        auto row = wire::row_from_json(in->data);
        in.reset();
        if (!row && row.error()) {
            // Its text is not Unicode: refused alone, named as its pieces name it.
            const auto& unreadable = *row.error();
            if (unreadable.tbl != p.tbl || (!unreadable.named_by_place && unreadable.pk != p.pk))
                return Step::refuse("bad_row", "the pieces of a row do not join");
            s_.refusals.push_back({p.tbl, p.pk, unreadable.reason});
            return Step::send(pull_after(s_.pulled_seq));
        }
        if (!row || row->tbl != p.tbl || row->pk != p.pk) return Step::refuse("bad_row", "the pieces of a row do not join");
        auto converted = incoming_row(*row, &s_.refusals, lanes_unspoken(s_.ctx));
        if (!converted) return Step::refuse("bad_row", converted.error());
        if (!*converted) return Step::send(pull_after(s_.pulled_seq));
        if (!s_.files) sync::scope::without_files(**converted);
        s_.joined_row = std::move(**converted);
        return Step::send(pull_after(s_.pulled_seq));
    }

    Step batch(const wire::Batch& b) {
        std::vector<IncomingRow> rows;
        rows.reserve(b.rows.size() + 1);
        if (s_.joined_row) rows.push_back(*s_.joined_row);
        const auto unspoken = lanes_unspoken(s_.ctx);
        for (const auto& r : b.rows) {
            auto converted = incoming_row(r, &s_.refusals, unspoken);
            if (!converted) return Step::refuse("bad_row", converted.error());
            if (!*converted) continue;
            if (!s_.files) sync::scope::without_files(**converted);
            rows.push_back(std::move(**converted));
        }
        if (auto failed = collect_applied()) return std::move(*failed);
        // A row whose text is not Unicode is refused as the store refuses a
        // row; the rest of its page applies.
        for (const auto& u : b.unreadable) s_.refusals.push_back({u.tbl, u.pk, u.reason});
        const auto upto = as_position(b.upto_seq);
        s_.joined_row.reset();
        s_.pulled_seq = upto;
        apply_in_background(std::move(rows), upto);
        if (b.more) return Step::send(pull_after(upto));
        if (auto failed = collect_applied()) return std::move(*failed);
        if (!s_.dialler) s_.record_sync_ok();
        return Step::send(ack_of(b.upto_seq));
    }

    Step ack(const wire::Ack& a) {
        // The peer names the rows of ours it refused, that our person is told.
        const auto named = s_.refused_there.size();
        for (const auto& r : a.refused) s_.refused_there.push_back({r.tbl, r.pk, r.reason});
        s_.refused_there_count += a.refused_count;
        s_.pushed_seq = as_position(a.pulled_seq);
        // Each version refused stays here: sent again it would be refused
        // again. Should keeping fail, the next session only sends it anew.
        (void)keep_refused_call(*s_.ctx.store, s_.peer_device_id,
                                {s_.refused_there.begin() + static_cast<std::ptrdiff_t>(named), s_.refused_there.end()},
                                s_.pushed_seq);
        (void)set_pushed_call(*s_.ctx.store, s_.peer_key, s_.pushed_seq);
        if (s_.dialler) {
            s_.record_sync_ok();
            return Step::bye("done");
        }
        return Step::send(pull_after(s_.pulled_seq));
    }

private:
    // The ack of the peer's last batch, naming every row of its pull this
    // device refused (the first of them, when more than one frame holds).
    wire::Ack ack_of(std::uint64_t upto) const {
        wire::Ack out{upto, {}, s_.refusals.size()};
        for (const auto& r : s_.refusals) {
            if (out.refused.size() == wire::max_refused_rows) break;
            // 256 characters of at most four bytes each fit the frame's bound.
            out.refused.push_back({r.table, r.pk, std::string(utf8::first_chars(r.reason, 256))});
        }
        return out;
    }

    // A batch is applied while the pull for the next one crosses, so the
    // peer reads and sends while this side writes. Its cursor moves in the
    // same call as its rows, so a batch that fails leaves it where it was;
    // the failure refuses the session at the next batch or at the last.
    void apply_in_background(std::vector<IncomingRow> rows, std::int64_t upto) {
        s_.applying_rows = std::move(rows);
        auto apply = [store = s_.ctx.store, origin = s_.peer_device_id, now = s_.ctx.now(), rows = &s_.applying_rows,
                      peer = s_.peer_key, upto]() { return apply_batch_call(*store, origin, now, *rows, peer, upto); };
        try {
            s_.applying = std::async(std::launch::async, apply);
        } catch (const std::system_error&) {
            // No thread to spare: the batch is applied here and now.
            std::promise<Result<sync::apply::BatchOutcome>> done;
            done.set_value(apply());
            s_.applying = done.get_future();
        }
    }
    std::optional<Step> collect_applied() {
        if (!s_.applying.valid()) return std::nullopt;
        auto applied = s_.applying.get();
        if (!applied) return Step::refuse("bad_row", applied.error().message());
        s_.rows_applied += static_cast<std::int64_t>(applied->applied);
        s_.refusals.insert(s_.refusals.end(), applied->refusals.begin(), applied->refusals.end());
        s_.written.insert(s_.written.end(), applied->written.begin(), applied->written.end());
        sync::apply::not_held_here(applied->left_out, s_.written);
        s_.left_out.insert(s_.left_out.end(), applied->left_out.begin(), applied->left_out.end());
        return std::nullopt;
    }

    // The page read ahead when it is the one asked for, else a fresh read.
    // A page read ahead is as good as a fresh one: a change made since it
    // was read has a later position in the log, and a later pull sends it.
    Result<SharedSyncState::PreparedPage> next_page(std::int64_t after, std::uint32_t limit) {
        if (auto ahead = std::exchange(s_.next_page, std::nullopt); ahead && ahead->after == after && ahead->limit == limit)
            if (auto page = ahead->page.get()) return page;
        return prepared_page(*s_.ctx.store, after, s_.peer_device_id, limit, s_.files, left_out());
    }
    // The lanes this session leaves out: those the peer's Hello does not
    // name, or this device does not speak.
    LaneNames left_out() const { return s_.peer_hello ? lanes_left_out(s_.ctx, *s_.peer_hello) : LaneNames{}; }
    // A lane left out is kept for the peer before its row is sent, so a
    // session that ends after the send still has it travel later.
    static Result<SharedSyncState::PreparedPage> prepared_page(db::ChatDb& store, std::int64_t after,
                                                               std::string_view peer, std::uint32_t limit, bool files,
                                                               const LaneNames& left_out) {
        auto page = changes_after_call(store, after, peer, limit);
        if (!page) return std::unexpected(page.error());
        SharedSyncState::PreparedPage out{std::move(*page), {}, {}};
        out.rows.reserve(out.page.items.size());
        out.measures.reserve(out.page.items.size());
        std::vector<sync::sqlite_store::WithheldLane> withheld;
        for (auto& item : out.page.items) {
            if (!files) sync::scope::without_files(item.row);
            std::vector<std::string> lanes;
            out.rows.push_back(wire_row(item.row, left_out, &lanes));
            out.measures.push_back(row_measure(out.rows.back()));
            for (auto& lane : lanes) withheld.push_back({out.rows.back().tbl, out.rows.back().pk, std::move(lane)});
        }
        TRY(keep_withheld_call(store, peer, withheld));
        return out;
    }
    void read_ahead(std::int64_t after, std::uint32_t limit) {
        try {
            s_.next_page = SharedSyncState::NextPage{
                after, limit,
                std::async(std::launch::async, [store = s_.ctx.store, peer = s_.peer_device_id, after, limit,
                                                files = s_.files, left_out = left_out()] {
                    return prepared_page(*store, after, peer, limit, files, left_out);
                })};
        } catch (const std::system_error&) {
            // No thread to spare: the next pull reads its page itself.
            s_.next_page.reset();
        }
    }

    Step proof() {
        auto h = s_.proof_hello();
        return h ? Step::send(std::move(*h)) : Step::nothing();
    }
    SharedSyncState& s_;
};

}  // namespace

bool SyncHandler::person_proof_ok(const Hello& ours, const Hello& peer) {
    std::lock_guard lock(state_->mutex);
    const auto& key = state_->s.person_key;
    if (!key || !peer.person_proof) return false;
    return key->proof_matches(keys::hello_transcript(ours, peer), *peer.person_proof);
}

Step SyncHandler::on_frame(bool key_phase_over, SyncFrame frame) {
    std::lock_guard lock(state_->mutex);
    auto& s = state_->s;
    if (!s.binding || !s.peer_hello) return Step::nothing();
    Answer answer(s);
    using K = wire::Kind;
    if (!key_phase_over) {
        switch (frame.kind()) {
            case K::hello: return answer.hello(frame.as<Hello>());
            case K::key_offer: return answer.key_offer(frame.as<wire::KeyOffer>());
            case K::key_accept: return answer.key_accept(frame.as<wire::KeyAccept>());
            case K::key_decline: return Step::bye("declined");
            case K::key_deliver: return answer.key_deliver(frame.as<wire::KeyDeliver>());
            default: return Step::nothing();
        }
    }
    switch (frame.kind()) {
        case K::tomb: return answer.tomb(frame.as<wire::Tomb>());
        case K::pull: return answer.pull(frame.as<wire::Pull>());
        case K::batch: return answer.batch(frame.as<wire::Batch>());
        case K::row_part: return answer.row_part(frame.as<wire::RowPart>());
        case K::ack: return answer.ack(frame.as<wire::Ack>());
        default: return Step::nothing();
    }
}

// ---- One whole session

SessionReport run_session(const SyncContext& ctx, Side side, std::string_view own_id, std::string_view peer_key,
                          std::vector<std::string> addrs, const Duplex& stream) {
    SessionReport report{std::unexpected(std::string()), 0, 0};
    struct Finish {
        const Duplex& stream;
        ~Finish() { (void)stream.send->finish(); }
    } finish{stream};
    auto fail = [&](std::string text) {
        report.outcome = std::unexpected(std::move(text));
        return report;
    };
    const bool dialler = side == Side::dialling;
    const auto started = std::chrono::steady_clock::now();
    // Held for Wi-Fi, neither side sends a byte over the metered link.
    auto scope = ctx.scope();
    if (!scope) return fail(scope.error().message());
    if (scope->hold) return fail(std::string(waiting_for_wifi_text));
    auto built = build_hello(ctx, peer_key, dialler, std::move(addrs));
    if (!built) return fail(built.error());

    auto state = std::make_shared<SyncState>();
    {
        auto& s = state->s;
        s.our_hello = built->hello;
        s.ctx = ctx;
        s.person_key = std::move(built->key);
        s.peer_key = std::string(peer_key);
        s.dialler = dialler;
        s.files = scope->files;
        s.pulled_seq = as_position(built->hello.pulled_seq);
    }
    const auto& t = timing();
    sync_session::Limits limits;
    limits.key_phase_limit = t.sync_key_phase;
    limits.data_phase_limit = t.sync_frame_wait;
    sync_session::Session session(sync_session::StreamWriter{*stream.send, &report.bytes_written},
                                  sync_session::StreamReader{*stream.recv, &report.bytes_read}, built->hello,
                                  SyncHandler(state), limits);
    if (auto ended = session.open()) return fail(ended->text());
    if (!session.peer()) return fail("missing peer Hello");
    const Hello peer = *session.peer();
    const Hello& ours = session.ours();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    auto verdict = validate_handshake(ctx, peer_key, ours, peer, elapsed.count());
    if (verdict.variant == HandshakeVerdict::Fail) return fail(verdict.failure);
    if (verdict.variant == HandshakeVerdict::Refuse) {
        (void)session.check_phase(verdict.refusal);
        return fail(verdict.refusal.message);
    }

    auto binding = dialler ? SessionBinding::build(own_id, peer_key, ours.session_nonce, peer.session_nonce)
                           : SessionBinding::build(peer_key, own_id, peer.session_nonce, ours.session_nonce);
    {
        std::lock_guard lock(state->mutex);
        state->s.peer_device_id = peer.device_id;
        state->s.peer_hello = peer;
        state->s.binding = std::move(binding);
    }
    // What was left out for lanes the peer now names (it was updated since)
    // goes into the log again before the peer pulls, so it travels whole.
    {
        const auto left_out = lanes_left_out(ctx, peer);
        std::vector<std::string> both;
        for (auto name : sync::registry::announced_lanes())
            if (!left_out.contains(name)) both.emplace_back(name);
        if (auto released = release_withheld_call(*ctx.store, peer.device_id, both); !released)
            return fail(released.error().message());
    }
    const bool same = ours.same_key(peer);
    const bool we_provide = dialler ? provider_is_dialler(ours, peer) : !provider_is_dialler(peer, ours);
    std::optional<SyncFrame> opening;
    if (dialler && same) {
        std::lock_guard lock(state->mutex);
        auto proof = state->s.proof_hello();
        if (!proof) return fail("missing shared key");
        opening = std::move(*proof);
    } else if (!same && we_provide) {
        std::lock_guard lock(state->mutex);
        auto offer = state->s.make_key_offer();
        if (!offer) return fail(offer.error());
        opening = std::move(*offer);
    }
    if (opening)
        if (auto ended = session.check_phase(*opening)) return fail(ended->text());

    if (dialler) {
        while (!session.end() && !session.key_phase_over()) session.turn();
        if (!session.end()) {
            Result<std::vector<wire::TombEntry>> tombs;
            {
                std::lock_guard lock(state->mutex);
                tombs = state->s.read_local_tombstones();
            }
            if (!tombs) {
                (void)session.refuse("failed", tombs.error().message());
                (void)set_last_error_call(*ctx.store, peer_key, tombs.error().message());
                ctx.notify();
                return fail(tombs.error().message());
            }
            (void)session.check_phase(wire::Tomb{std::move(*tombs)});
        }
    }
    const auto end = session.run();
    {
        std::lock_guard lock(state->mutex);
        report.not_sent = state->s.skipped_rows;
        report.refusals = state->s.refusals;
        report.refusals.insert(report.refusals.end(), state->s.refused_before.begin(), state->s.refused_before.end());
        report.left_out = state->s.left_out;
        report.refused_there = state->s.refused_there;
        report.refused_there_count = state->s.refused_there_count;
    }
    if (end.success()) {
        std::lock_guard lock(state->mutex);
        report.outcome = std::pair{state->s.rows_applied, state->s.rows_sent};
        return report;
    }
    (void)set_last_error_call(*ctx.store, peer_key, end.text());
    ctx.notify();
    return fail(end.text());
}

}  // namespace tolvar::link::sync_transport
