/*
 * Groups the ledger's commitments by the person they name, and lets several spellings count as one
 * person through the person_alias table. A person is no stored row: reads take the names on
 * commitments not deleted, fold each to a key and follow at most one alias from it to the
 * canonical key. merge and unmerge change only the alias rows, never the commitments, so a merged
 * spelling can be split off again. The lookups do not follow chains, which is why merge repoints
 * existing aliases as it adds a new one.
 */
#include "people/people.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "barrier.h"
#include "db/tx.h"
#include "ledger/rules.h"
#include "ledger/shared.h"
#include "memory/records.h"
#include "privacy/chars.h"
#include "sync/kept_stamps.h"
#include "text.h"
#include "utf8.h"

namespace tolvar::people {
namespace {

// Invalid UTF-8 is replaced before the trim, and the result is copied out because `text` ends with
// this call.
std::string trimmed(std::string_view name) {
    std::string text = utf8::lossy(name);
    return std::string(utf8::trim(text));
}

// The fields stand in the column order of the SELECT in live_rows, which fills them by position; a
// change to one needs the same change in the other.
struct LiveRow {
    std::string id, what, to_whom, due_date, status;
    std::optional<std::string> note;
    std::string direction;
    std::optional<std::string> repeat;
};

// The query sets no order, so where two rows share a key, the "first" one is whichever the
// database returns first.
Result<Aliases> load_aliases(db::Connection& conn) {
    Aliases aliases;
    TRY(conn.for_each("SELECT alias, canonical FROM person_alias",
                      [&](db::Statement& row) { aliases.emplace_back(row.text(0), row.text(1)); }));
    return aliases;
}

// Oldest first, with rowid settling equal times. detail gathers spellings in this order, so a
// person without a canonical name is shown under the oldest spelling.
Result<std::vector<LiveRow>> live_rows(db::Connection& conn) {
    std::vector<LiveRow> rows;
    TRY(conn.for_each("SELECT id, what, to_whom, due_date, status, note, direction, repeat FROM commitment "
                      "WHERE status != 'deleted' AND to_whom IS NOT NULL ORDER BY recorded_at ASC, rowid ASC",
                      [&](db::Statement& row) {
                          rows.push_back(LiveRow{row.text(0), row.text(1), row.text(2), row.text(3), row.text(4),
                                                 row.optional_text(5), row.text(6), row.optional_text(7)});
                      }));
    return rows;
}

// The alias rows folded for lookups by key; "first row" rules are kept by
// letting the earliest row of each key win.
struct AliasIndex {
    std::unordered_map<std::string, std::string> canonical_key_of;  // alias key -> canonical key
    std::unordered_map<std::string, std::string> name_of;           // canonical key -> trimmed canonical
    std::unordered_map<std::string, std::vector<std::string>> aliases_of;  // canonical key -> stored aliases

    // try_emplace leaves an existing entry alone, which makes the earliest row win. A row Bob ->
    // Robert maps Bob's key to Robert's, keeps "Robert" as the name to show, and lists "Bob" under
    // Robert's key.
    explicit AliasIndex(const Aliases& rows) {
        for (const auto& [alias, canonical] : rows) {
            std::string target = name_key(canonical);
            canonical_key_of.try_emplace(name_key(alias), target);
            name_of.try_emplace(target, trimmed(canonical));
            aliases_of[target].push_back(alias);
        }
        // Sorted so that the aliases shown do not depend on the order the rows came in.
        for (auto& [key, list] : aliases_of) std::sort(list.begin(), list.end());
    }
    // One step only: with A -> B and B -> C stored, A would give B and not C. A key without an
    // alias is its own person.
    std::string person_key_of(const std::string& key) const {
        auto it = canonical_key_of.find(key);
        return it == canonical_key_of.end() ? key : it->second;
    }
    std::vector<std::string> aliases(const std::string& key) const {
        auto it = aliases_of.find(key);
        return it == aliases_of.end() ? std::vector<std::string>{} : it->second;
    }
    // A canonical name from the alias table goes before the spellings found on commitments, and
    // the bare key is the last resort.
    std::string display_name(const std::string& key, const std::vector<std::string>& spellings) const {
        if (auto it = name_of.find(key); it != name_of.end()) return it->second;
        if (!spellings.empty()) return spellings.front();
        return key;
    }
};

// name_key of each distinct stored spelling once: thousands of commitments
// carry a few hundred names.
class KeyCache {
public:
    // The reference stays good while more names are added, since an unordered_map does not move
    // its elements when it grows.
    const std::string& key(const std::string& name) {
        auto it = keys_.find(name);
        if (it == keys_.end()) it = keys_.emplace(name, name_key(name)).first;
        return it->second;
    }

private:
    std::unordered_map<std::string, std::string> keys_;
};

// is_transparent, together with std::equal_to<>, lets the map be searched with a string_view
// without building a string for each row. The standard gives a string and a view of the same text
// equal hashes, so both find the same entry.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// Compares exact text, so "Anna" and "anna" both stay, and keeps the order of first sight, which
// display_name relies on when it takes the front one.
void add_spelling(std::vector<std::string>& spellings, std::string spelling) {
    if (std::find(spellings.begin(), spellings.end(), spelling) == spellings.end())
        spellings.push_back(std::move(spelling));
}

// The alias that the name's key matches, lower-cased as stored, gives its
// canonical; otherwise the trimmed name stands for itself.
std::string canonical_of(std::string_view name, const Aliases& aliases) {
    std::string key = name_key(name);
    for (const auto& [alias, canonical] : aliases)
        if (privacy::lower_full(alias) == key) return canonical;
    return trimmed(name);
}

// Compared in code rather than with SQL's trim, which removes spaces only: a
// name stored with a tab or a no-break space is a known name too.
Result<bool> is_known_name(db::Connection& conn, std::string_view name) {
    std::string key = name_key(name);
    // An empty key names nobody; without this test it would match a commitment whose stored name
    // also has an empty key.
    if (key.empty()) return false;
    bool known = false;
    TRY(conn.for_each("SELECT DISTINCT to_whom FROM commitment WHERE status != 'deleted' AND to_whom IS NOT NULL",
                      [&](db::Statement& row) { known = known || name_key(row.text(0)) == key; }));
    return known;
}

CoreError invalid(std::string field, std::string reason) {
    return CoreError(errors::InvalidCommitmentField{std::move(field), std::move(reason)});
}

}  // namespace

std::string name_key(std::string_view name) { return text::name_key(name); }

// Gives the answer of AliasIndex::person_key_of for a single name, without building the index: the
// first alias with the same key decides, and its canonical is not looked up again.
std::string person_key(std::string_view name, const Aliases& aliases) {
    std::string key = name_key(name);
    for (const auto& [alias, canonical] : aliases)
        if (name_key(alias) == key) return name_key(canonical);
    return key;
}

// Finds the name as whole words, ignoring case. For "Ann" in "Joann met Ann." the match inside
// "joann" is refused because a letter stands before it; the later one has a space before and a
// full stop after, so it counts.
bool mentions(std::string_view text, std::string_view name) {
    const std::string needle = name_key(name);
    const std::string haystack = privacy::lower_full(text);
    if (needle.empty() || haystack.empty()) return false;
    char32_t before = 0;
    bool has_before = false;
    // Steps by whole decoded characters, so `before` is a full character even outside ASCII. The
    // loop moves on only by `len`, so decode has to report at least one byte.
    for (std::size_t at = 0; at < haystack.size();) {
        std::size_t len = 0;
        char32_t c = privacy::decode(haystack, at, len);
        // compare cuts the range at the end of the haystack, so a name longer than what is left
        // simply does not match.
        if (haystack.compare(at, needle.size(), needle) == 0) {
            std::size_t end = at + needle.size();
            bool clear_before = !has_before || !privacy::is_alnum(before);
            bool clear_after = true;
            if (end < haystack.size()) {
                std::size_t after_len = 0;
                clear_after = !privacy::is_alnum(privacy::decode(haystack, end, after_len));
            }
            if (clear_before && clear_after) return true;
        }
        before = c;
        has_before = true;
        at += len;
    }
    return false;
}

Result<std::vector<PersonSummary>> list(db::Connection& conn) {
    const Aliases aliases = TRY(load_aliases(conn));
    const AliasIndex index(aliases);
    struct Entry {
        std::string key;
        std::vector<std::string> spellings;
        std::uint32_t i_owe = 0, owed_to_me = 0;
    };
    std::vector<Entry> entries;
    // Person key to position in `entries`. Positions are kept rather than pointers because the
    // vector moves its elements as it grows.
    std::unordered_map<std::string, std::size_t> entry_of;
    // Each distinct stored spelling is keyed, trimmed and placed once; a
    // row then costs one lookup by its text.
    std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> entry_of_spelling;
    TRY(conn.for_each(
        "SELECT to_whom, status, direction FROM commitment WHERE status != 'deleted' AND to_whom IS NOT NULL "
        "ORDER BY recorded_at ASC, rowid ASC",
        [&](db::Statement& row) {
            std::string_view to_whom = row.text_view(0);
            auto spelled = entry_of_spelling.find(to_whom);
            if (spelled == entry_of_spelling.end()) {
                std::string spelling = trimmed(to_whom);
                // The index is keyed by name_key, so this lookup finds an alias only if lowering
                // the trimmed spelling gives the same text as name_key does.
                std::string key = index.person_key_of(privacy::lower_full(spelling));
                // entries.size() is the position the push_back below will fill. If the key is
                // known already, the slot keeps its old position and the spelling joins that
                // person.
                auto [slot, created] = entry_of.try_emplace(std::move(key), entries.size());
                if (created) entries.push_back(Entry{slot->first, {}, 0, 0});
                add_spelling(entries[slot->second].spellings, std::move(spelling));
                spelled = entry_of_spelling.emplace(std::string(to_whom), slot->second).first;
            }
            // Taken after the push_back above, which could have left an earlier reference
            // dangling.
            Entry& entry = entries[spelled->second];
            // Only open commitments are counted, but a person whose commitments are all closed
            // still has an entry, with both counts at 0. A direction other than "owed_to_me"
            // counts as owed by the user, as in detail.
            if (row.text_view(1) == "open") {
                if (row.text_view(2) == "owed_to_me") ++entry.owed_to_me;
                else ++entry.i_owe;
            }
        }));

    std::vector<PersonSummary> out;
    out.reserve(entries.size());
    for (auto& entry : entries)
        out.push_back(PersonSummary{index.display_name(entry.key, entry.spellings), index.aliases(entry.key),
                                    entry.i_owe, entry.owed_to_me});
    std::vector<std::string> lowered;
    lowered.reserve(out.size());
    // Positions are sorted instead of the summaries, so that `lowered` keeps matching `out` and
    // each name is lowered once rather than at every comparison.
    std::vector<std::size_t> order(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        order[i] = i;
        lowered.push_back(privacy::lower_full(out[i].name));
    }
    // Most open commitments first, both directions added: 1 owed and 2 due make 3 and go before 2
    // and 0. Ties go by lowered name, then by exact name.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        std::uint32_t sa = out[a].i_owe_open + out[a].owed_to_me_open, sb = out[b].i_owe_open + out[b].owed_to_me_open;
        if (sa != sb) return sa > sb;
        if (lowered[a] != lowered[b]) return lowered[a] < lowered[b];
        return out[a].name < out[b].name;
    });
    std::vector<PersonSummary> sorted;
    sorted.reserve(out.size());
    for (std::size_t i : order) sorted.push_back(std::move(out[i]));
    return sorted;
}

Result<PersonDetail> detail(db::Connection& conn, std::string_view name) {
    const Aliases aliases = TRY(load_aliases(conn));
    const AliasIndex index(aliases);
    // The name asked for may be an alias or the canonical name; both lead to the same key.
    const std::string key = index.person_key_of(name_key(name));
    std::vector<LiveRow> rows;
    std::vector<std::string> spellings;
    KeyCache keys;
    for (auto& row : TRY(live_rows(conn))) {
        if (index.person_key_of(keys.key(row.to_whom)) != key) continue;
        // Must come before the move below, which empties the row. Spellings come from closed
        // commitments too, so a person with nothing open is found and gets empty lists rather than
        // the error.
        add_spelling(spellings, trimmed(row.to_whom));
        if (row.status == "open") rows.push_back(std::move(row));
    }
    if (spellings.empty()) return std::unexpected(invalid("name", "no person of the ledger goes by that name"));
    std::stable_sort(rows.begin(), rows.end(), [](const LiveRow& a, const LiveRow& b) {
        return a.due_date != b.due_date ? a.due_date < b.due_date : a.id < b.id;
    });

    PersonDetail out;
    out.name = index.display_name(key, spellings);
    out.aliases = index.aliases(key);
    std::vector<std::string> ids;
    for (const auto& row : rows) ids.push_back(row.id);
    // A commitment being forgotten right now stays off the page; the ones
    // shown cannot be forgotten until the page is built.
    const barrier::ReaderGuard guard = barrier::enter_available(ids);
    for (auto& row : rows) {
        // The id is tested here because the next step moves it out of the row.
        if (!guard.holds(row.id)) continue;
        bool owed = row.direction == "owed_to_me";
        ledger::Commitment c{std::move(row.id), std::move(row.what), std::move(row.to_whom), std::move(row.due_date),
                             "open", std::move(row.note),
                             owed ? ledger::CommitmentDirection::owed_to_me : ledger::CommitmentDirection::i_owe,
                             std::move(row.repeat)};
        (owed ? out.owed_to_me : out.i_owe).push_back(std::move(c));
    }

    // A memory belongs on the page if it mentions the shown name or one of the aliases.
    std::vector<std::string> names{out.name};
    names.insert(names.end(), out.aliases.begin(), out.aliases.end());
    std::optional<CoreError> failure;
    auto stmt = TRY(conn.prepare(
        "SELECT m.id, v.id, v.content, m.created_at, m.kind, m.use_in_answers FROM memory m "
        "JOIN memory_version v ON v.id = m.current_version_id WHERE m.status = 'active' AND v.content IS NOT NULL "
        "ORDER BY m.created_at DESC, m.id DESC"));
    // The limit counts memories that matched, not rows read, so the search goes on past others
    // until it is reached or the rows end.
    while (out.memories.size() < detail_memory_limit) {
        if (!TRY(stmt.step())) break;
        std::string content = stmt.text(2);
        if (std::none_of(names.begin(), names.end(), [&](const std::string& n) { return mentions(content, n); }))
            continue;
        std::string stored_kind = stmt.text(4);
        // A kind that cannot be read fails the whole page, but only for a memory that mentions
        // this person, since the others were passed over above.
        auto kind = memory::kind_from_text(stored_kind);
        if (!kind)
            return std::unexpected(
                CoreError::storage("memory " + stmt.text(0) + " has an unrecognised stored kind " + stored_kind));
        out.memories.push_back(PersonMemory{stmt.text(0), stmt.text(1), std::move(content), stmt.text(3), *kind,
                                            stmt.int64(5) != 0});
    }
    return out;
}

Result<std::string> merge(db::Connection& conn, std::string_view from_name, std::string_view into_name) {
    const std::string from = trimmed(from_name), into = trimmed(into_name);
    if (from.empty() || into.empty()) return std::unexpected(CoreError(errors::MissingCommitmentField{"name"}));
    if (!TRY(is_known_name(conn, from)) || !TRY(is_known_name(conn, into)))
        return std::unexpected(invalid("name", "no person of the ledger goes by that name"));
    if (name_key(from) == name_key(into)) return std::unexpected(invalid("into", "a person cannot be merged into themselves"));
    const Aliases aliases = TRY(load_aliases(conn));
    // Both names are resolved first, so merging an alias moves its whole group. With Bob -> Robert
    // stored, merging Bob into Ann makes Robert the source, and both Bob and Robert end up
    // pointing to Ann.
    const std::string source = canonical_of(from, aliases), target = canonical_of(into, aliases);
    // Catches two names already merged, which the key test above lets through: Bob into Robert,
    // with Bob -> Robert stored, gives Robert twice and would make Robert an alias of itself.
    if (privacy::lower_full(source) == privacy::lower_full(target))
        return std::unexpected(invalid("into", "a person cannot be merged into themselves"));
    TRY(ledger::check_columns(ledger::person_alias_rules, {{"alias", source}, {"canonical", target}}));

    // The COMMIT's own failure rolls back as the Tx goes, so the shared
    // connection is never left inside the transaction.
    auto tx = TRY(db::Tx::immediate(conn));
    // Repoints the aliases of the source, so that they still reach the target in one step once the
    // source is an alias too.
    TRY(conn.execute("UPDATE person_alias SET canonical = ?1 WHERE canonical = ?2 COLLATE NOCASE", target, source));
    // alias_key holds the folded alias, and unmerge finds the row by it.
    TRY(conn.execute("INSERT OR REPLACE INTO person_alias (alias, canonical, created_at, alias_key) "
                     "VALUES (?1, ?2, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), ?3)",
                     source, target, name_key(source)));
    TRY(tx.commit());
    // The canonical name the group now goes by, which differs from `into_name` when that was
    // itself an alias.
    return target;
}

// Splits off this alias alone. If Bob was repointed from Robert to Ann when Robert was merged,
// unmerging Robert leaves Bob with Ann.
Result<> unmerge(db::Connection& conn, std::string_view alias) {
    const std::string key = name_key(alias);
    auto tx = TRY(db::Tx::immediate(conn));
    // Set up before the DELETE and handed to drop_changed after it, with both inside the
    // transaction, so the removal and its record are committed together.
    const sync::kept_stamps::Touched touched(conn);
    if (TRY(conn.execute("DELETE FROM person_alias WHERE alias_key = ?1", key)) == 0)
        return std::unexpected(invalid("alias", "that name is no merged spelling"));
    // An alias a restore brought goes as a removal kept for switching sync on.
    TRY(sync::kept_stamps::drop_changed(conn, touched));
    TRY(tx.commit());
    return {};
}

// An alias stays while a commitment not deleted still carries its spelling; whether the canonical
// name is in use is not asked. No transaction is opened here, so a caller that wants all or
// nothing has to hold one.
Result<> drop_stale_aliases(db::Connection& conn) {
    std::set<std::string> live;
    TRY(conn.for_each("SELECT to_whom FROM commitment WHERE status != 'deleted' AND to_whom IS NOT NULL",
                      [&](db::Statement& s) { live.insert(name_key(s.text(0))); }));
    // The aliases are read into a list before the first DELETE, so no row is removed while the
    // query over the same table is still running.
    for (const auto& [alias, canonical] : TRY(load_aliases(conn)))
        if (!live.contains(name_key(alias))) TRY(conn.execute("DELETE FROM person_alias WHERE alias = ?1", alias));
    return {};
}

json::Value to_json(const PersonSummary& person) {
    json::Value out = json::Value::object();
    out["name"] = person.name;
    out["aliases"] = json::string_list_json(person.aliases);
    out["iOweOpen"] = person.i_owe_open;
    out["owedToMeOpen"] = person.owed_to_me_open;
    return out;
}

json::Value to_json(const std::vector<PersonSummary>& people) {
    json::Value out = json::Value::array();
    for (const auto& person : people) out.push_back(to_json(person));
    return out;
}

// Taken by value so that the strings can be moved into the JSON instead of copied.
json::Value to_json(PersonDetail detail) {
    json::Value out = json::Value::object();
    out["name"] = std::move(detail.name);
    out["aliases"] = json::string_list_json(detail.aliases);
    // Pairs of pointers, because the elements of an initializer list are const: lists held by
    // value would be copied and could not be moved from.
    for (auto [key, list] : {std::pair{"iOwe", &detail.i_owe}, std::pair{"owedToMe", &detail.owed_to_me}}) {
        json::Value commitments = json::Value::array();
        for (auto& c : *list) commitments.push_back(ledger::to_json(std::move(c)));
        out[key] = std::move(commitments);
    }
    json::Value memories = json::Value::array();
    for (auto& m : detail.memories) {
        json::Value one = json::Value::object();
        one["memoryId"] = std::move(m.memory_id);
        one["versionId"] = std::move(m.version_id);
        one["text"] = std::move(m.text);
        one["createdAt"] = std::move(m.created_at);
        one["kind"] = memory::to_json(m.kind);
        one["useInAnswers"] = m.use_in_answers;
        memories.push_back(std::move(one));
    }
    out["memories"] = std::move(memories);
    return out;
}

}  // namespace tolvar::people
