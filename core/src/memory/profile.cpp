/*
 * Sorts the memories allowed in answers into four titled sections, packs them into one budgeted
 * text and keeps that text as a single database row. build() picks a section from a memory's kind
 * and words, then adds lines while the size estimate allows. rebuild() stores the result or
 * deletes the row, and get() reads it back without building anything. trim_to_tokens() cuts such a
 * text to a smaller budget and relies on the "- " that build() puts before each memory to tell
 * memory lines from the header and titles.
 */
#include "memory/profile.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "memory/embedding_refusals.h"
#include "text.h"
#include "utf8.h"

namespace tolvar::memory::profile {

namespace {

// By the estimate below this allows 1200 bytes: (1200 + 3) / 4 is 300, while 1201 bytes already
// count as 301.
constexpr std::size_t token_budget = 300;
constexpr std::string_view header = "What you always know about the person (from their saved memories):";

// Entries must be lower case, since has_word lowers the memory's words and not these. Matching is
// on whole words, so each plural or other form needs its own entry.
constexpr std::array<std::string_view, 25> answer_style_words{
    "answer", "answers", "reply", "replies", "respond", "response", "responses", "brief", "briefly",
    "short", "concise", "detailed", "detail", "details", "formal", "casual", "tone", "bullet",
    "bullets", "simple", "simply", "verbose", "terse", "steps", "language"};
constexpr std::array<std::string_view, 16> interest_words{
    "fan", "like", "love", "into", "likes", "loves", "enjoy", "hobby",
    "plays", "enjoys", "hobbies", "favorite", "collects", "favourite", "interested", "passionate"};

// The values index both sections and section_titles, and build() fills sections in this order, so
// moving one changes which memories get the budget first.
enum Section { how_to_answer, key_facts, preferences, interests };
constexpr std::array<std::string_view, 4> section_titles{"How to answer", "Key facts", "Preferences", "Interests"};

bool is_word_char(char32_t c) { return text::is_alphabetic(c) || text::is_numeric(c); }

// The memory's text with every run of white space turned into one space.
std::string line_of(std::string_view content) {
    std::string out;
    bool pending_space = false;
    for (std::size_t at = 0; at < content.size();) {
        std::size_t start = at;
        char32_t c = utf8::next_lossy(content, at);
        if (utf8::is_white_space(c)) {
            // A space is owed only once something has been written, and is paid when the next
            // visible character arrives. So "  a \n b " becomes "a b", with nothing at either end.
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out += ' ';
        pending_space = false;
        out.append(content.substr(start, at - start));
    }
    return out;
}

// Words split at every character that is no letter or digit, each
// lower-cased by the full Unicode mapping, matched whole.
template <std::size_t N>
bool has_word(std::string_view content, const std::array<std::string_view, N>& words) {
    std::string word;
    auto matches = [&] { return !word.empty() && std::find(words.begin(), words.end(), text::lower(word)) != words.end(); };
    for (std::size_t at = 0; at < content.size();) {
        std::size_t start = at;
        char32_t c = utf8::next_lossy(content, at);
        if (is_word_char(c)) {
            word.append(content.substr(start, at - start));
            continue;
        }
        if (matches()) return true;
        word.clear();
    }
    // The last word has no separator after it to trigger the test in the loop; in "keep it brief"
    // the match is found here.
    return matches();
}

std::size_t approx_tokens_of_bytes(std::size_t bytes) { return (bytes + 3) / 4; }

struct Entry {
    std::string id;
    std::string line;
};

}  // namespace

std::size_t approx_tokens(std::string_view text) { return approx_tokens_of_bytes(text.size()); }

Result<std::optional<std::pair<std::string, std::vector<std::string>>>> build(db::Connection& conn) {
    std::array<std::vector<Entry>, 4> sections;
    // Newest current version first, so recent memories are offered the budget before older ones;
    // the id settles equal times and keeps the output stable.
    TRY(conn.for_each(
        fmt::format("SELECT m.id, m.kind, mv.content FROM memory m JOIN memory_version mv ON mv.id = m.current_version_id "
                    "WHERE m.status = 'active' AND m.use_in_answers = 1 AND mv.content IS NOT NULL AND trim(mv.content) "
                    "!= '' AND NOT {} ORDER BY mv.created_at DESC, m.id",
                    embedding_refusals::memory_refused),
        [&](db::Statement& row) {
            std::string content = row.text(2);
            Section section;
            if (row.text(1) == "preference")
                section = has_word(content, answer_style_words) ? how_to_answer : preferences;
            else
                section = has_word(content, interest_words) ? interests : key_facts;
            sections[section].push_back({row.text(0), "- " + line_of(content)});
        }));

    std::string text(header);
    std::vector<std::string> ids;
    auto fits = [](std::size_t bytes) { return approx_tokens_of_bytes(bytes) <= token_budget; };
    for (std::size_t s = 0; s < sections.size(); ++s) {
        const auto& entries = sections[s];
        std::string_view title = section_titles[s];
        // A section opens with its first entry that fits together with the title, so no title
        // stands without a memory. The 3 covers the line break before the title and the colon and
        // line break after it.
        auto first = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) {
            return fits(text.size() + title.size() + e.line.size() + 3);
        });
        if (first == entries.end()) continue;
        text += '\n';
        text += title;
        text += ":\n";
        text += first->line;
        ids.push_back(first->id);
        for (auto it = std::next(first); it != entries.end(); ++it) {
            // Skips instead of stopping, since a shorter, older line may still fit after a long
            // one did not. The 1 is the line break.
            if (!fits(text.size() + it->line.size() + 1)) continue;
            text += '\n';
            text += it->line;
            ids.push_back(it->id);
        }
    }
    // The header alone is not a profile.
    if (ids.empty()) return std::optional<std::pair<std::string, std::vector<std::string>>>{};
    return std::optional(std::pair(std::move(text), std::move(ids)));
}

Result<void> rebuild(db::Connection& conn) {
    auto built = TRY(build(conn));
    if (!built) {
        // Without this the old text would stay readable after its last memory stopped being
        // eligible.
        TRY(conn.execute("DELETE FROM memory_profile WHERE id = 1"));
        return {};
    }
    json::Value list = json::Value::array();
    for (const auto& id : built->second) list.push_back(id);
    std::string ids_json = json::dump(list);
    TRY(conn.execute(
        "INSERT INTO memory_profile (id, text, approx_tokens, built_at, memory_ids_json) "
        "VALUES (1, ?1, ?2, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), ?3) "
        "ON CONFLICT(id) DO UPDATE SET text = excluded.text, approx_tokens = excluded.approx_tokens, "
        "built_at = excluded.built_at, memory_ids_json = excluded.memory_ids_json",
        built->first, static_cast<std::int64_t>(approx_tokens(built->first)), ids_json));
    return {};
}

Result<std::optional<Profile>> get(db::Connection& conn) {
    std::optional<Profile> out;
    TRY(conn.for_each("SELECT text, approx_tokens, built_at, memory_ids_json FROM memory_profile WHERE id = 1",
                      [&](db::Statement& row) {
                          Profile p;
                          p.text = row.text(0);
                          // Clamped before the cast, because -1 as an unsigned 64-bit number would
                          // read as 18446744073709551615.
                          p.approx_tokens = static_cast<std::uint64_t>(std::max<std::int64_t>(row.int64(1), 0));
                          p.built_at = row.text(2);
                          if (auto parsed = json::parse(row.text(3))) {
                              if (auto ids = json::read_string_list(*parsed)) p.memory_ids = std::move(*ids);
                          }
                          out = std::move(p);
                      }));
    return out;
}

std::optional<std::pair<std::string, std::size_t>> trim_to_tokens(std::string_view text, std::size_t budget) {
    std::vector<std::string_view> lines;
    // A line break at the very end adds no empty last line, while blank lines inside the text are
    // kept as lines.
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\n', start);
        auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    auto is_memory_line = [](std::string_view line) { return line.size() >= 2 && line.starts_with("- "); };
    // The size the lines will have once joined, counting one line break between neighbours.
    auto joined_bytes = [&] {
        std::size_t n = lines.empty() ? 0 : lines.size() - 1;
        for (auto l : lines) n += l.size();
        return n;
    };
    // Each round drops the last line and then any title or header left exposed. With budget 3 and
    // the lines "H:", "- aaaa", "T:", "- bbbb", the 19 bytes estimate to 5; dropping "- bbbb" also
    // drops "T:", and the 9 bytes left estimate to 3, with one memory kept.
    while (!lines.empty() && approx_tokens_of_bytes(joined_bytes()) > budget) {
        lines.pop_back();
        while (!lines.empty() && !is_memory_line(lines.back())) lines.pop_back();
    }
    std::size_t kept = static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), is_memory_line));
    if (kept == 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return std::pair(std::move(out), kept);
}

}  // namespace tolvar::memory::profile
