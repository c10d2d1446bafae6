#include "sync/apply.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <limits>
#include <map>

#include "chat/records.h"
#include "chat/rows.h"
#include "chat/tag_store.h"
#include "core_error.h"
#include "sync/peers.h"
#include "json.h"
#include "records/checks.h"
#include "sync/rules.h"

namespace tolvar::sync::apply {

namespace {

SyncError store_error(std::string text) { return {SyncError::Store, {}, {}, std::move(text), std::nullopt}; }

// What a row names: foreign keys are off while a batch applies, so nothing
// else would stop a row being stored pointing nowhere. An owner's row goes
// with it; a plain reference (`nullable`) outlives what it names.
struct OwnerColumn {
    std::string_view table;
    std::string_view column;
    std::string_view owner;
    bool nullable = false;
};
constexpr OwnerColumn owners[] = {
    {"thread", "assistant_id", "assistant", true},
    {"message", "thread_id", "thread"},
    {"message", "authored_parent_id", "message", true},
    {"thread_tag", "thread_id", "thread"},
    {"commitment_suggestion", "message_id", "message"},
    {"commitment_suggestion", "commitment_id", "commitment", true},
    {"commitment", "merged_into", "commitment", true},
    {"memory", "superseded_by", "memory", true},
    {"memory_version", "memory_id", "memory"},
    {"correction_event", "memory_id", "memory"},
    {"correction_event", "prior_version_id", "memory_version"},
    {"relies_on", "commitment_id", "commitment"},
    {"relies_on", "memory_version_id", "memory_version"},
    {"commitment_history", "commitment_id", "commitment"},
    {"consequence_item", "correction_id", "correction_event"},
    {"consequence_item", "commitment_id", "commitment"},
    {"correction_affected_commitment", "correction_id", "correction_event"},
    {"correction_affected_commitment", "commitment_id", "commitment"},
    {"correction_unchecked_commitment", "correction_id", "correction_event"},
    {"correction_unchecked_commitment", "commitment_id", "commitment"},
    {"document_passage", "source_document_id", "source_document"},
    {"extraction_run", "source_document_id", "source_document"},
    {"candidate", "extraction_run_id", "extraction_run"},
    {"candidate", "source_document_id", "source_document"},
    {"candidate", "released_from_candidate_id", "candidate", true},
};

// How the rows a row names stand here: an owner deleted drops the row, as
// the owner's delete dropped its siblings; a reference to a deleted row is
// cleared; one not here at all (first found) holds the row back.
struct OwnersHere {
    bool deleted = false;
    std::optional<Owner> missing;
    std::vector<std::string_view> cleared;
};

std::expected<OwnersHere, SyncError> owners_here(SyncStore& store, std::string_view table, const Row& cols) {
    OwnersHere out;
    for (const auto& o : owners) {
        if (o.table != table) continue;
        const auto* id = cols.get(o.column);
        if (!id || !id->text()) continue;
        // A row naming itself (a candidate released from itself) waits for no one.
        auto tomb = store.tombstone(o.owner, *id->text());
        if (!tomb) return std::unexpected(store_error(tomb.error()));
        if (*tomb) {
            if (!o.nullable) return OwnersHere{true, std::nullopt, {}};
            out.cleared.push_back(o.column);
            continue;
        }
        if (out.missing) continue;
        auto row = store.get(o.owner, *id->text());
        if (!row) return std::unexpected(store_error(row.error()));
        if (!*row) out.missing = Owner{std::string(o.owner), *id->text()};
    }
    return out;
}

// `from`'s lanes merged into `into` as one row changed on two devices
// merges (a decided state over a pending one whenever either was decided, a
// note list joined, the newer stamp otherwise); what each was made with is
// `into`'s own. Answers whether `into` changed.
bool merge_into(const registry::TableSpec& spec, std::string_view pk, const StoredRow& from, StoredRow& into) {
    StoredRow other = from;
    for (const auto* list : {&spec.key, &spec.insert_only})
        for (auto c : *list) other.cols.insert_or_assign(std::string(c), into.cols.value(c));
    auto merged = merge::merge_row(spec, into, std::nullopt, IncomingRow{std::string(pk), &spec, std::move(other)});
    auto* outcome = std::get_if<merge::MergeOutcome>(&merged);
    if (!outcome || outcome->deleted || !outcome->changed) return false;
    into.cols = std::move(outcome->cols);
    into.stamps = std::move(outcome->stamps);
    return true;
}

template <class T>
std::expected<T, SyncError> store_result(StoreResult<T> r) {
    if (!r) return std::unexpected(store_error(std::move(r.error())));
    if constexpr (!std::is_void_v<T>) return std::move(*r);
    else return {};
}

// A row this device settled itself, stored with its stamps and logged so it
// goes to every peer.
std::expected<void, SyncError> rewrite(SyncStore& store, SyncLog& log, const registry::TableSpec& spec,
                                       std::string_view pk, const StoredRow& row) {
    if (auto written = store.write(spec.name, pk, merge::render_union_lanes(spec, row.cols)); !written)
        return std::unexpected(store_error(std::move(written.error())));
    TRY(store_result(store.clear_lane_stamps(spec.name, pk)));
    for (const auto& [lane, s] : row.stamps) TRY(store_result(store.set_lane_stamp(spec.name, pk, lane, s)));
    const auto newest = row.newest_stamp();
    if (auto recorded = log.record({std::string(spec.name), std::string(pk), newest ? newest->dev : std::string(), {}});
        !recorded)
        return std::unexpected(SyncError{SyncError::Log, {}, {}, recorded.error(), std::nullopt});
    return {};
}

// What a record made apart names that was made from it: each copy's
// approval of one message's suggestion made a commitment of its own.
struct MadeFrom {
    std::string_view table;
    std::string_view column;
    std::string_view made;
};
constexpr MadeFrom made_from[] = {{"commitment_suggestion", "commitment_id", "commitment"}};

// A made row that gave way names the row that stands in this column, which
// travels in the lane of its removal.
constexpr std::string_view merged_into = "merged_into";

bool is_made(std::string_view table) {
    return std::ranges::any_of(made_from, [&](const MadeFrom& m) { return m.made == table; });
}

// The row that stands for `id`: itself, or the one it gave way to, and so on
// while those gave way in turn (three devices approving apart make a chain).
// A chain that comes back on itself stops where it would repeat.
std::expected<std::string, SyncError> standing(SyncStore& store, std::string_view table, std::string id) {
    std::vector<std::string> seen;
    for (;;) {
        seen.push_back(id);
        auto row = TRY(store_result(store.get(table, id)));
        if (!row) return id;
        const auto next = row->value(merged_into);
        if (!next.text() || std::ranges::find(seen, *next.text()) != seen.end()) return id;
        id = *next.text();
    }
}

// The key text of `row` under `spec` once `column` names `id`.
std::string key_with(const registry::TableSpec& spec, std::string_view pk, std::string_view column, std::string_view id) {
    if (std::ranges::find(spec.key, column) == spec.key.end()) return std::string(pk);
    std::string out;
    std::size_t from = 0;
    for (std::size_t i = 0; i < spec.key.size(); ++i) {
        const auto cut = pk.find('\x1f', from);
        const auto part = pk.substr(from, cut == std::string_view::npos ? cut : cut - from);
        if (i) out += '\x1f';
        out += spec.key[i] == column ? id : part;
        from = cut == std::string_view::npos ? pk.size() : cut + 1;
    }
    return out;
}

// A link from a commitment to one memory version is one link however many
// devices made it: of the live ones the least id stands and the others are
// retired as a person's removal leaves them, when the later of the two was
// last changed, so every device retires the same rows alike. The retired
// status ranks above a live one, so a copy still live elsewhere gives way.
struct OneLink {
    std::string_view table;
    std::string_view target_column;
    std::string_view lane;
    std::vector<std::string_view> live;
    std::string_view retired;
    std::string_view retired_at;
};
const OneLink one_link{"relies_on", "memory_version_id", "status", {"active", "manual"}, "removed-by-person",
                       "retired_at"};

bool is_live_link(const Row& cols) {
    const auto status = cols.value(one_link.lane);
    return status.text() && std::ranges::find(one_link.live, *status.text()) != one_link.live.end() &&
           cols.value(one_link.retired_at).is_null();
}

StoredRow retired_link(StoredRow row, std::uint64_t at_ms) {
    row.cols.insert_or_assign(std::string(one_link.lane), Value(std::string(one_link.retired)));
    row.cols.insert_or_assign(std::string(one_link.retired_at), Value(records::iso_time(static_cast<std::int64_t>(at_ms))));
    return row;
}

std::uint64_t lane_ms(const StoredRow& row, std::string_view lane) {
    const auto s = row.stamps.find(std::string(lane));
    return s == row.stamps.end() ? 0 : s->second.ms;
}

// Which of a made row's rows to settle: all, or one that arrived (`table`
// and `pk`) with those it could be one link with.
struct Arrived {
    std::string_view table;
    std::string_view pk;
};

// The rows `owner` (a made row) owns, settled by the rules every device
// applies: owned by a removed row they hold no more than its removal leaves
// (a change's texts cleared, a link retired when the removal was made), and
// one link to one memory version is one link. A row that arrives settles
// alone but for the owner's links, which are few where its changes may be
// thousands, so a long history is not read again for each of its rows.
std::expected<void, SyncError> settle_owned(SyncStore& store, SyncLog& log, std::string_view made, std::string_view owner,
                                            std::optional<Arrived> arrived = std::nullopt) {
    const auto* made_spec = registry::table(made);
    if (!made_spec) return {};
    const auto held_owner = TRY(held(store, *made_spec, owner));
    const auto rule = merge::terminal_rule(made);
    const bool removed = held_owner && rule && merge::is_terminal(*made_spec, held_owner->cols);
    for (const auto& o : owners) {
        if (o.owner != made || o.nullable || (arrived && arrived->table != o.table)) continue;
        const auto* spec = registry::table(o.table);
        if (!spec) continue;
        std::vector<std::string> keys;
        if (arrived && o.table != one_link.table) keys.emplace_back(arrived->pk);
        else keys = TRY(store_result(store.rows_naming(o.table, o.column, owner)));
        std::vector<std::pair<std::string, StoredRow>> rows;
        for (auto& pk : keys)
            if (auto row = TRY(held(store, *spec, pk))) rows.emplace_back(std::move(pk), std::move(*row));
        for (auto& [pk, row] : rows) {
            StoredRow settled = row;
            if (removed && merge::terminal_rule(o.table) && !merge::is_terminal(*spec, row.cols))
                for (auto& [column, value] : merge::terminal_form(*spec, row.cols))
                    settled.cols.insert_or_assign(column, value);
            if (o.table == one_link.table && is_made(made) && is_live_link(settled.cols)) {
                if (removed) {
                    settled = retired_link(std::move(settled), lane_ms(*held_owner, rule->lane));
                } else {
                    const auto target = row.cols.value(one_link.target_column);
                    for (const auto& [other_pk, other] : rows)
                        if (other_pk < pk && is_live_link(other.cols) && other.cols.value(one_link.target_column) == target) {
                            settled = retired_link(std::move(settled),
                                                   std::max(lane_ms(row, one_link.lane), lane_ms(other, one_link.lane)));
                            break;
                        }
                }
            }
            if (!(settled.cols == row.cols)) {
                TRY(rewrite(store, log, *spec, pk, settled));
                row = std::move(settled);
            }
        }
    }
    return {};
}

// Every row `from` owns moves onto `to`, the row it gave way to: a row
// whose key names `from` takes the key naming `to`, merged into the row
// there if `to` already holds one, and the rows this device keeps of its
// own naming `from` name `to`; then the rows `to` owns are settled. Both
// devices move the same rows alike, and each synced move travels as a change.
std::expected<void, SyncError> move_owned(SyncStore& store, SyncLog& log, std::string_view made, std::string_view from,
                                          std::string_view to) {
    for (const auto& o : owners) {
        if (o.owner != made || o.nullable) continue;
        const auto* spec = registry::table(o.table);
        if (!spec) continue;
        for (const auto& pk : TRY(store_result(store.rows_naming(o.table, o.column, from)))) {
            auto row = TRY(held(store, *spec, pk));
            if (!row) continue;
            row->cols.insert_or_assign(std::string(o.column), Value(std::string(to)));
            const auto moved_pk = key_with(*spec, pk, o.column, to);
            if (moved_pk == pk) {
                TRY(rewrite(store, log, *spec, pk, *row));
                continue;
            }
            if (auto there = TRY(held(store, *spec, moved_pk))) {
                if (merge_into(*spec, moved_pk, *row, *there)) TRY(rewrite(store, log, *spec, moved_pk, *there));
            } else {
                TRY(rewrite(store, log, *spec, moved_pk, *row));
            }
            TRY(store_result(store.erase(spec->name, pk)));
            TRY(store_result(store.clear_lane_stamps(spec->name, pk)));
        }
    }
    TRY(store_result(store.move_kept_rows(made, from, to)));
    return settle_owned(store, log, made, to);
}

// A row arriving that names a made row that gave way here names the one
// that stands instead, as every row held here that named it was moved; a
// copy held here still naming the one that gave way is moved first, so the
// two meet as one row. None: the row names what stands.
std::expected<std::optional<IncomingRow>, SyncError> onto_standing(SyncStore& store, SyncLog& log, const IncomingRow& row) {
    const auto* live = row.live();
    if (!live) return std::nullopt;
    std::optional<IncomingRow> out;
    for (const auto& o : owners) {
        if (o.table != row.table->name || o.nullable || !is_made(o.owner)) continue;
        const auto named = live->cols.value(o.column);
        if (!named.text()) continue;
        const auto stands = TRY(standing(store, o.owner, *named.text()));
        const auto pk = out ? out->pk : row.pk;
        if (stands != *named.text()) {
            if (!out) out = row;
            std::get<StoredRow>(out->body).cols.insert_or_assign(std::string(o.column), Value(stands));
            out->pk = key_with(*row.table, pk, o.column, stands);
        }
        if (std::ranges::find(row.table->key, o.column) != row.table->key.end()) continue;
        if (auto here = TRY(held(store, *row.table, out ? out->pk : row.pk))) {
            const auto mine = here->cols.value(o.column);
            if (!mine.text() || *mine.text() == stands) continue;
            const auto mine_stands = TRY(standing(store, o.owner, *mine.text()));
            if (mine_stands == stands) {
                here->cols.insert_or_assign(std::string(o.column), Value(stands));
                TRY(rewrite(store, log, *row.table, out ? out->pk : row.pk, *here));
            } else {
                // Moved where the row it names here has not yet been seen to
                // give way: it stays on the one here until that removal,
                // which the peer made with the move, arrives and moves it.
                if (!out) out = row;
                std::get<StoredRow>(out->body).cols.insert_or_assign(std::string(o.column), Value(mine_stands));
            }
        }
    }
    return out;
}

// When either copy named another row made from it than the one that stands
// names once they are merged (an approval ranks above a dismissal, so the
// later approval's commitment stands wherever the copies meet), that row
// gives way too: what it changed later is merged into the one that stands
// (an edit or a note made on its device is kept), and it is removed as a
// person's removal leaves it, its texts cleared, under its own newest stamp.
// Both devices of the pair settle it alike from the same rows, and the
// removal travels on to the rest as any removal does.
std::expected<void, SyncError> settle_made_from(SyncStore& store, SyncLog& log, const registry::TableSpec& spec,
                                                std::initializer_list<const Row*> copies, const Row& stands) {
    for (const auto& m : made_from) {
        if (m.table != spec.name) continue;
        const auto kept = stands.value(m.column);
        const auto* made = registry::table(m.made);
        const auto rule = merge::terminal_rule(m.made);
        if (!kept.text() || !made || !rule) continue;
        for (const Row* copy : copies) {
            const auto lost = copy->value(m.column);
            if (!lost.text() || *lost.text() == *kept.text()) continue;
            auto loser = TRY(held(store, *made, *lost.text()));
            if (!loser) continue;
            // A removal made of the row giving way removes that row alone.
            if (!merge::is_terminal(*made, loser->cols))
                if (auto winner = TRY(held(store, *made, *kept.text()));
                    winner && merge_into(*made, *kept.text(), *loser, *winner))
                    TRY(rewrite(store, log, *made, *kept.text(), *winner));
            // A row giving way that was not already removed names the one
            // that stands, and what it owned moves there.
            const bool moves = !merge::is_terminal(*made, loser->cols);
            StoredRow removed = *loser;
            for (auto& [column, value] : merge::terminal_form(*made, loser->cols))
                removed.cols.insert_or_assign(column, value);
            if (moves) removed.cols.insert_or_assign(std::string(merged_into), Value(*kept.text()));
            if (const auto newest = loser->newest_stamp()) removed.set_lane_stamp(rule->lane, *newest);
            if (!(removed.cols == loser->cols) || !(removed.stamps == loser->stamps))
                TRY(rewrite(store, log, *made, *lost.text(), removed));
            if (moves)
                TRY(move_owned(store, log, m.made, *lost.text(), TRY(standing(store, m.made, *kept.text()))));
        }
    }
    return {};
}

// Whether a row of `table` may be removed as a retired row (a terminal
// rule), so what it owns holds no more than that removal leaves.
bool retires(std::string_view table) { return merge::terminal_rule(table).has_value(); }

// What an applied row settles besides itself: a made row that gave way
// moves what it owns onto the one that stands, a removed one settles what it
// owns (a forgotten memory's wordings, one made on another device before it
// heard of the forgetting among them), and a row owned by a made or removed
// row settles with that row's others, so a wording that arrives for a
// forgotten memory keeps no words.
std::expected<void, SyncError> settle_after(SyncStore& store, SyncLog& log, const registry::TableSpec& spec,
                                            std::string_view pk, const Row& cols) {
    if (is_made(spec.name)) {
        if (const auto into = cols.value(merged_into); into.text())
            return move_owned(store, log, spec.name, pk, TRY(standing(store, spec.name, *into.text())));
    }
    if (retires(spec.name) && merge::is_terminal(spec, cols)) TRY(settle_owned(store, log, spec.name, pk));
    for (const auto& o : owners)
        if (o.table == spec.name && !o.nullable && (is_made(o.owner) || retires(o.owner)))
            if (const auto owner = cols.value(o.column); owner.text())
                TRY(settle_owned(store, log, o.owner, *owner.text(), Arrived{spec.name, pk}));
    return {};
}

}  // namespace

std::string SyncError::text() const {
    switch (kind) {
        case NotSynced: return fmt::format("{} is not a synced table", table);
        case NoRow: return fmt::format("{} holds no row {}", table, pk);
        case TombstoneWins:
            return fmt::format("{} {} is deleted, and a tombstone beats every later write of that id", table, pk);
        case NoLaneStamp: return fmt::format("{} {} arrived with no lane stamp", table, pk);
        case OwnedRows: return fmt::format("{} rows are deleted with their owner, not on their own", table);
        case Merge: return merge ? merge->text() : std::string();
        case Store: return fmt::format("sync store: {}", detail);
        case Log: return fmt::format("sync log: {}", detail);
        case TerminalWins:
            return fmt::format("{} {} is deleted here, and a terminal row beats every later write of its lanes", table,
                               pk);
    }
    return {};
}

namespace {
constexpr std::string_view ahead_lead = "stamped about ";
constexpr std::string_view ahead_tail =
    " days ahead of this device's time, more than sync allows: the paired device's clock is ahead";
}  // namespace

std::string ahead_reason(std::uint64_t stamp_ms, std::int64_t now) {
    const std::uint64_t from = static_cast<std::uint64_t>(now < 0 ? 0 : now);
    const std::uint64_t ahead = stamp_ms > from ? stamp_ms - from : 0;
    const std::uint64_t days = std::max<std::uint64_t>(1, (ahead + day_ms / 2) / day_ms);
    return fmt::format("{}{}{}", ahead_lead, days, ahead_tail);
}

std::optional<std::int64_t> ahead_days(std::string_view reason) {
    if (!reason.starts_with(ahead_lead) || !reason.ends_with(ahead_tail)) return std::nullopt;
    const auto digits = reason.substr(ahead_lead.size(), reason.size() - ahead_lead.size() - ahead_tail.size());
    std::int64_t days = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), days);
    if (ec != std::errc() || end != digits.data() + digits.size() || days < 1) return std::nullopt;
    return days;
}

std::string Refusal::text() const { return fmt::format("{} {} refused: {}", table, pk, reason); }

std::optional<std::string> local_write_refusal(const IncomingRow& row, std::int64_t now) {
    const auto& table = row.table->name;
    // A setting outside the synced ones is this device's own (where its
    // local server listens, say): a peer neither writes nor deletes it.
    if (table == "setting" && !registry::synced_setting(row.pk))
        return fmt::format("setting {} is this device's own and does not sync", row.pk);
    const auto* live = row.live();
    if (!live) return std::nullopt;
    const auto& cols = live->cols;
    // The key is the row's primary key: a row saying otherwise would store
    // one setting's value under another's name.
    for (auto key : row.table->key)
        if (row.table->key.size() == 1)
            if (const auto* v = cols.get(key); v && !(v->text() && *v->text() == row.pk))
                return fmt::format("{}.{} is not the row's key {}", table, key, row.pk);
    const auto* rules = record_rules(table);
    if (!rules) return fmt::format("{} has no rules for its records here", table);
    // A note list is checked entry by entry as it came, each field as the
    // ledger's own write checks it; its length is the merge's to keep, by
    // the rule both devices apply, so a full list never stops the row's
    // other changes: the table's check sees the list as the merge bounds it.
    std::map<std::string_view, std::string> notes;
    for (const auto& lane : merge::merge_lanes(*row.table)) {
        if (lane.kind.tag != merge::LaneKindTag::Union) continue;
        const auto* value = cols.get(lane.columns[0]);
        if (!value || value->is_null()) continue;
        const std::string raw = value->entries() ? merge::note_json(*value->entries())
                                : value->text()  ? *value->text()
                                                 : std::string();
        // A marker written before markers named their note by stamp holds
        // an index into the list it was written in; that list's order is
        // not the merged list's, so from elsewhere it would undo another note.
        if (auto parsed = json::parse(raw); parsed && parsed->is_array())
            for (const auto& entry : *parsed)
                if (auto undoes = entry.is_object() ? entry.find("undoes") : entry.end();
                    undoes != entry.end() && undoes->is_number())
                    return fmt::format("{}.{}: an undo from another device names its note by index, which names "
                                       "no note of a merged list",
                                       table, lane.columns[0]);
        if (const auto* rule = rules->rule(lane.columns[0])) {
            auto unbounded = *rule;
            unbounded.max = std::numeric_limits<std::int64_t>::max();
            if (auto why = records::refusal(unbounded, records::Cell(raw), now)) return why;
        }
        notes.emplace(lane.columns[0], merge::note_json(merge::bounded_entries(merge::union_entries(value))));
    }
    // A key column the row leaves out is still written, from the key text,
    // so its rules read it from there.
    std::map<std::string_view, std::string> key_parts;
    for (std::size_t i = 0, from = 0; i < row.table->key.size(); ++i) {
        const auto cut = row.pk.find('\x1f', from);
        key_parts.emplace(row.table->key[i], row.pk.substr(from, cut == std::string::npos ? cut : cut - from));
        from = cut == std::string::npos ? row.pk.size() : cut + 1;
    }
    auto column = [&](std::string_view name) -> std::optional<records::Cell> {
        const auto* v = cols.get(name);
        if (!v)
            if (auto part = key_parts.find(name); part != key_parts.end()) return records::Cell(part->second);
        if (!v) return std::nullopt;
        if (auto note = notes.find(name); note != notes.end()) return records::Cell(note->second);
        if (const auto* t = v->text()) return records::Cell(*t);
        if (const auto* i = v->integer()) return records::Cell(*i);
        return records::Cell();
    };
    return records::refusal(*rules, column, now);
}

std::expected<std::optional<StoredRow>, SyncError> held(SyncStore& store, const registry::TableSpec& spec,
                                                         std::string_view pk) {
    auto row = TRY(store_result(store.get(spec.name, pk)));
    if (!row) return std::nullopt;
    StoredRow out{merge::parse_union_lanes(spec, *row), {}};
    for (const auto& lane : merge::merge_lanes(spec))
        if (auto stamp = TRY(store_result(store.lane_stamp(spec.name, pk, lane.name)))) out.set_lane_stamp(lane.name, *stamp);
    return out;
}

std::expected<RowOutcome, SyncError> apply_row(SyncStore& store, SyncLog& log, Hlc& clock, std::int64_t now,
                                               std::string_view peer, const IncomingRow& row, std::string* why,
                                               Owner* waits_for, std::vector<LeftOutItem>* left_out) {
    const auto& spec = *row.table;
    // A key text with the wrong number of parts names no row: nothing of it
    // is read, written, stamped or logged.
    if (spec.key.size() > 1 &&
        static_cast<std::size_t>(std::count(row.pk.begin(), row.pk.end(), '\x1f')) + 1 != spec.key.size())
        return RowOutcome::Unchanged;
    // Applied as the row that names what stands, and sent on as such to
    // every peer, the one that sent it too.
    if (auto moved = TRY(onto_standing(store, log, row)))
        return apply_row(store, log, clock, now, {}, *moved, why, waits_for, left_out);
    const auto stamps = row.stamps();
    // A change's maker is stored and compared with it: a name no device has
    // refuses the row alone.
    for (const auto& s : stamps)
        if (auto named = check_device_id(s.dev); !named) {
            if (why) *why = named.error().message();
            return RowOutcome::Refused;
        }
    // A stamp past the bound is a clock set wrong, or moved there by what
    // the peer took from elsewhere: taken, it would move this clock there
    // and win over every later change. Refused alone and named, so the
    // sender keeps the refusal and sends the row again only once changed.
    for (const auto& s : stamps)
        if (records::too_far_ahead(s.ms, now)) {
            if (why) *why = ahead_reason(s.ms, now);
            return RowOutcome::Refused;
        }
    for (const auto& s : stamps)
        if (s.ms > clock.ms || (s.ms == clock.ms && s.counter >= clock.counter)) clock = {s.ms, s.counter};

    auto local = TRY(held(store, spec, row.pk));
    auto tomb = TRY(store_result(store.tombstone(spec.name, row.pk)));
    auto merged = merge::merge_row(spec, local, tomb, row);
    if (auto* e = std::get_if<merge::MergeError>(&merged)) {
        // An honest peer can hold another value of a column set at insert
        // (a row restored from an older archive, say), or a column or lane
        // a newer build added: that row is refused and named, and the
        // session carries the rest. Every other shape error is a peer that
        // does not speak this schema, and fails the batch.
        if (e->kind == merge::MergeError::Immutable || e->kind == merge::MergeError::NoColumn ||
            e->kind == merge::MergeError::NoLane) {
            if (why) *why = e->text();
            return RowOutcome::Refused;
        }
        return std::unexpected(SyncError{SyncError::Merge, std::string(spec.name), row.pk, {}, *e});
    }
    // Refused after the merge's own checks, which fail the whole batch, and
    // before anything of the row is written.
    if (auto refusal = local_write_refusal(row, now)) {
        if (why) *why = std::move(*refusal);
        return RowOutcome::Refused;
    }
    auto& outcome = std::get<merge::MergeOutcome>(merged);
    // A version linked to its source apart on two devices names one source
    // once merged, whichever side holds it: the other's source is noted
    // before an unchanged row returns, as the device whose link stands sees
    // the other only as the copy that arrived.
    if (spec.name == "memory_version") {
        const auto kept = outcome.cols.value("origin_ref");
        const Row* held_here = local ? &local->cols : nullptr;
        const Row* arrived = row.live() ? &row.live()->cols : nullptr;
        for (const Row* copy : {held_here, arrived}) {
            if (!copy) continue;
            const auto kind = copy->value("origin_kind");
            const auto named = copy->value("origin_ref");
            if (kind.text() && *kind.text() == "extraction" && named.text() &&
                !(kept.text() && *kept.text() == *named.text()))
                store.note_source_given_way(*named.text());
        }
    }
    auto tell = [&](std::vector<LeftOutItem> items) {
        if (left_out) left_out->insert(left_out->end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    };
    std::vector<LeftOutItem> cut;
    for (auto& l : outcome.left_out)
        cut.push_back({std::string(spec.name), row.pk, std::move(l.column), std::move(l.item), l.held_here});
    if (!outcome.changed) {
        tell(std::move(cut));
        return RowOutcome::Unchanged;
    }
    if (!outcome.origin)
        return std::unexpected(SyncError{SyncError::NoLaneStamp, std::string(spec.name), row.pk, {}, std::nullopt});

    if (!outcome.deleted) {
        auto here = TRY(owners_here(store, spec.name, outcome.cols));
        if (here.deleted) return RowOutcome::Unchanged;
        if (here.missing) {
            if (waits_for) *waits_for = std::move(*here.missing);
            return RowOutcome::Held;
        }
        for (auto column : here.cleared) outcome.cols.insert_or_assign(std::string(column), Value{});
        // The tag editor's count holds for tags from elsewhere too, by the
        // rule both devices apply: a chat keeps its earliest tags, by when
        // each was made and then by its key (a tag row carries no stamp of
        // its own), so a tag earlier than the latest held takes its place
        // and a later one is left out, and both devices end with the same
        // tags.
        std::vector<apply::SyncStore::HeldTag> evicted;
        if (spec.name == "thread_tag" && !local) {
            const auto thread = outcome.cols.value("thread_id");
            if (thread.text()) {
                auto tags = TRY(store_result(store.thread_tags(*thread.text())));
                std::sort(tags.begin(), tags.end(), [](const auto& a, const auto& b) { return a.order < b.order; });
                const auto made = outcome.cols.value("created_at");
                const auto key = outcome.cols.value("tag_key");
                const std::pair<std::string, std::string> order{made.text() ? *made.text() : std::string(),
                                                                key.text() ? *key.text() : std::string()};
                while (tags.size() >= chat::max_tags_per_thread) {
                    // Later than every tag held: left out, as the other
                    // device leaves it out by the same rule; nothing of it is
                    // written, logged or sent on.
                    if (!(order < tags.back().order)) {
                        const auto tag = outcome.cols.value("tag");
                        tell({{std::string(spec.name), row.pk, "tag", tag.text() ? *tag.text() : row.pk, false}});
                        return RowOutcome::Unchanged;
                    }
                    evicted.push_back(std::move(tags.back()));
                    tags.pop_back();
                }
            }
        }
        // One row made apart under two keys with the table's unique values
        // (one message's suggestion made on two devices) is one record: the
        // lesser key stands on every device and the other is deleted. Its
        // tombstone takes that row's own newest stamp, so each device that
        // meets the pair makes the same one, and it travels on to the rest.
        // The row giving way is merged into the one that stands, as one row
        // changed on two devices merges, so a suggestion decided on the
        // device whose copy gave way stays decided, and the commitment each
        // approval made is settled into one.
        if (!spec.unique.empty())
            if (auto other = TRY(store_result(store.unique_holder(spec.name, row.pk, outcome.cols)))) {
                const bool incoming_stands = row.pk < *other;
                const std::string loser = incoming_stands ? *other : row.pk;
                auto held_other = TRY(held(store, spec, *other));
                std::optional<Stamp> stamp;
                if (incoming_stands) {
                    if (held_other) {
                        stamp = held_other->newest_stamp();
                        StoredRow stands{outcome.cols, outcome.stamps};
                        if (merge_into(spec, row.pk, *held_other, stands)) {
                            TRY(settle_made_from(store, log, spec, {&outcome.cols, &held_other->cols}, stands.cols));
                            outcome.cols = std::move(stands.cols);
                            outcome.stamps = std::move(stands.stamps);
                            outcome.same_as_incoming = false;
                        } else {
                            TRY(settle_made_from(store, log, spec, {&held_other->cols}, outcome.cols));
                        }
                    }
                } else {
                    for (const auto& s : stamps)
                        if (!stamp || s > *stamp) stamp = s;
                }
                if (!stamp) stamp = Stamp{*outcome.origin, clock.ms, clock.counter};
                if (incoming_stands || local) {
                    TRY(store_result(store.erase(spec.name, loser)));
                    TRY(store_result(store.clear_lane_stamps(spec.name, loser)));
                }
                TRY(store_result(store.set_tombstone(spec.name, loser, *stamp)));
                if (auto recorded = log.record({std::string(spec.name), loser, stamp->dev, {}}); !recorded)
                    return std::unexpected(SyncError{SyncError::Log, {}, {}, recorded.error(), std::nullopt});
                if (!incoming_stands) {
                    if (held_other) {
                        const Row standing = held_other->cols;
                        if (merge_into(spec, *other, {outcome.cols, outcome.stamps}, *held_other))
                            TRY(rewrite(store, log, spec, *other, *held_other));
                        TRY(settle_made_from(store, log, spec, {&outcome.cols, &standing}, held_other->cols));
                    }
                    tell(std::move(cut));
                    return RowOutcome::Applied;
                }
            }
        // One row approved apart on two devices (a suggestion that reached
        // both before either approved it) named a row made of each approval:
        // the one the merged row names stands, as where two copies meet.
        if (local) TRY(settle_made_from(store, log, spec, {&local->cols, &row.live()->cols}, outcome.cols));
        // A value the store requires that the row lacks, a rule of the table
        // the row breaks, or a unique value a row of another id holds here
        // (one message's suggestion made apart on two devices) refuses
        // this row alone: the page's other rows go on, and the page is not
        // tried again into the same failure. The failed statement wrote nothing.
        if (auto written = store.write(spec.name, row.pk, merge::render_union_lanes(spec, outcome.cols)); !written) {
            for (std::string_view broken :
                 {"NOT NULL constraint failed: ", "CHECK constraint failed: ", "UNIQUE constraint failed: "})
                if (const auto at = written.error().find(broken); at != std::string::npos) {
                    const auto what = written.error().substr(at + broken.size());
                    if (why)
                        *why = broken.starts_with("NOT")      ? fmt::format("{} is missing", what)
                               : broken.starts_with("CHECK") ? fmt::format("{} breaks a rule of its table: {}", spec.name, what)
                                                             : fmt::format("another {} row here holds its {}", spec.name, what);
                    return RowOutcome::Refused;
                }
            return std::unexpected(store_error(std::move(written.error())));
        }
        TRY(store_result(store.clear_lane_stamps(spec.name, row.pk)));
        for (const auto& [lane, stamp] : outcome.stamps) TRY(store_result(store.set_lane_stamp(spec.name, row.pk, lane, stamp)));
        if (tomb && !outcome.tomb) TRY(store_result(store.clear_tombstone(spec.name, row.pk)));
        // The tag given way to leaves no tombstone: every device drops it by
        // the same rule once it holds the earlier ones.
        for (const auto& tag : evicted) {
            TRY(store_result(store.erase(spec.name, tag.pk)));
            TRY(store_result(store.clear_lane_stamps(spec.name, tag.pk)));
            cut.push_back({std::string(spec.name), tag.pk, "tag", tag.tag, true});
        }
    } else {
        TRY(store_result(store.erase(spec.name, row.pk)));
        TRY(store_result(store.clear_lane_stamps(spec.name, row.pk)));
        if (outcome.tomb) TRY(store_result(store.set_tombstone(spec.name, row.pk, *outcome.tomb)));
    }
    auto recorded = log.record({std::string(spec.name), row.pk, *outcome.origin,
                                outcome.same_as_incoming ? std::string(peer) : std::string()});
    if (!recorded) return std::unexpected(SyncError{SyncError::Log, {}, {}, recorded.error(), std::nullopt});
    // After the row's own entry, so a peer takes a removal naming what stands
    // before the rows moved onto it.
    if (!outcome.deleted) TRY(settle_after(store, log, spec, row.pk, outcome.cols));
    tell(std::move(cut));
    return RowOutcome::Applied;
}

std::expected<BatchOutcome, SyncError> apply_batch(SyncStore& store, SyncLog& log, Hlc& clock, std::int64_t now,
                                                   std::string_view peer, const std::vector<IncomingRow>& rows) {
    BatchOutcome out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        std::string why;
        Owner owner;
        switch (TRY(apply_row(store, log, clock, now, peer, row, &why, &owner, &out.left_out))) {
            case RowOutcome::Applied:
                ++out.applied;
                out.written.emplace_back(row.table->name, row.pk);
                break;
            case RowOutcome::Held: out.held.push_back({i, std::move(owner)}); break;
            case RowOutcome::Unchanged: ++out.unchanged; break;
            case RowOutcome::Refused:
                ++out.refused;
                out.refusals.push_back({std::string(row.table->name), row.pk, std::move(why)});
                break;
        }
    }
    not_held_here(out.left_out, out.written);
    return out;
}

void not_held_here(std::vector<LeftOutItem>& items, std::span<const std::pair<std::string, std::string>> written) {
    // A note left out is named against its row as held before the merge,
    // which already tells this device's entries from the peer's.
    for (auto& l : items)
        if (l.held_here && l.column == "tag" && std::ranges::find(written, std::pair{l.table, l.pk}) != written.end())
            l.held_here = false;
}

}  // namespace tolvar::sync::apply
