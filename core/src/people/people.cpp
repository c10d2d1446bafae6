#include "people/people.h"

#include <algorithm>
#include <set>

#include "privacy/chars.h"
#include "utf8.h"

namespace tolvar::people {
namespace {

using Aliases = std::vector<std::pair<std::string, std::string>>;

std::string trimmed(std::string_view name) {
    std::string text = utf8::lossy(name);
    return std::string(utf8::trim(text));
}

struct Entry {
    std::string key;
    std::vector<std::string> spellings;
    std::uint32_t i_owe = 0, owed_to_me = 0;
};

}  // namespace

std::string name_key(std::string_view name) { return privacy::lower_full(trimmed(name)); }

std::string person_key(std::string_view name, const Aliases& aliases) {
    std::string key = name_key(name);
    for (const auto& [alias, canonical] : aliases)
        if (name_key(alias) == key) return name_key(canonical);
    return key;
}

Result<std::vector<PersonSummary>> list(db::Connection& conn) {
    Aliases aliases;
    auto read = conn.for_each("SELECT alias, canonical FROM person_alias", [&](db::Statement& row) {
        aliases.emplace_back(row.text(0), row.text(1));
    });
    if (!read) return std::unexpected(CoreError(read.error()));
    std::vector<Entry> entries;
    read = conn.for_each(
        "SELECT to_whom, status, direction FROM commitment WHERE status != 'deleted' AND to_whom IS NOT NULL "
        "ORDER BY recorded_at ASC, rowid ASC",
        [&](db::Statement& row) {
            std::string to_whom = row.text(0);
            std::string key = person_key(to_whom, aliases);
            auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.key == key; });
            if (it == entries.end()) it = entries.insert(entries.end(), Entry{key, {}, 0, 0});
            std::string spelling = trimmed(to_whom);
            if (std::find(it->spellings.begin(), it->spellings.end(), spelling) == it->spellings.end())
                it->spellings.push_back(spelling);
            if (row.text(1) == "open") {
                if (row.text(2) == "owed_to_me") ++it->owed_to_me;
                else ++it->i_owe;
            }
        });
    if (!read) return std::unexpected(CoreError(read.error()));

    std::vector<PersonSummary> out;
    for (const auto& entry : entries) {
        PersonSummary person;
        for (const auto& [alias, canonical] : aliases)
            if (name_key(canonical) == entry.key) person.aliases.push_back(alias);
        std::sort(person.aliases.begin(), person.aliases.end());
        auto named = std::find_if(aliases.begin(), aliases.end(),
                                  [&](const auto& row) { return name_key(row.second) == entry.key; });
        if (named != aliases.end()) person.name = trimmed(named->second);
        else if (!entry.spellings.empty()) person.name = entry.spellings.front();
        else person.name = entry.key;
        person.i_owe_open = entry.i_owe;
        person.owed_to_me_open = entry.owed_to_me;
        out.push_back(std::move(person));
    }
    std::stable_sort(out.begin(), out.end(), [](const PersonSummary& a, const PersonSummary& b) {
        std::uint32_t sa = a.i_owe_open + a.owed_to_me_open, sb = b.i_owe_open + b.owed_to_me_open;
        if (sa != sb) return sa > sb;
        std::string la = privacy::lower_full(a.name), lb = privacy::lower_full(b.name);
        if (la != lb) return la < lb;
        return a.name < b.name;
    });
    return out;
}

Result<> drop_stale_aliases(db::Connection& conn) {
    std::set<std::string> live;
    TRY(conn.for_each("SELECT to_whom FROM commitment WHERE status != 'deleted' AND to_whom IS NOT NULL",
                      [&](db::Statement& s) { live.insert(name_key(s.text(0))); }));
    std::vector<std::string> stale;
    TRY(conn.for_each("SELECT alias FROM person_alias", [&](db::Statement& s) {
        if (!live.contains(name_key(s.text(0)))) stale.push_back(s.text(0));
    }));
    for (const auto& alias : stale) TRY(conn.execute("DELETE FROM person_alias WHERE alias = ?1", alias));
    return {};
}

}  // namespace tolvar::people
