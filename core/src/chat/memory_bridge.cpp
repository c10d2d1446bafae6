/*
 * Chooses which stored memories go with a question to the model, and packs them as a profile
 * block, a matched block and refs naming the memories used. memory_block builds such a context
 * from the database, under a token budget and with reader guards that the context carries along. A
 * context can be kept as a snapshot, and from_snapshot rebuilds it later after admitting its
 * versions again, so what has gone since is left out. keep_matched_profile_in_block and
 * drop_profile shrink a context: called in that order, the profile facts the question matched
 * outlive the profile. The refs decide which ids the guards go on holding, so code that removes
 * refs ends with release_unreferenced.
 */
#include "chat/memory_bridge.h"

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "chat/capture.h"
#include "db/fts_tokens.h"
#include "memory/embedding_refusals.h"
#include "memory/profile.h"
#include "memory/ranking.h"
#include "memory/records.h"
#include <map>
#include "settings/store.h"
#include "text.h"
#include "utf8.h"

namespace tolvar::chat::memory_bridge {

namespace {

using IdSet = std::set<std::string, std::less<>>;

// Counts four bytes as one token, rounded up: 8 bytes give 2, 9 bytes give (9 + 3) / 4 = 3, and 0
// bytes give 0.
std::uint64_t estimate(std::size_t bytes) { return (bytes + 3) / 4; }

// Lines split at line feeds, a carriage return before one removed.
std::vector<std::string_view> lines_of(std::string_view text) {
    // Empty text gives one empty line, and text ending in a line feed gives an empty last line.
    // The views point into the caller's text and must not outlive it.
    std::vector<std::string_view> out;
    while (true) {
        auto cut = text.find('\n');
        std::string_view line = text.substr(0, cut);
        // A carriage return at the very end, with no line feed after it, is kept.
        if (cut != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (cut == std::string_view::npos) break;
        text.remove_prefix(cut + 1);
    }
    return out;
}

// Trimmed lines of at least two bytes beginning with "- ", in order.
std::vector<std::string> fact_lines(std::string_view text) {
    std::vector<std::string> out;
    for (auto line : lines_of(text)) {
        auto t = utf8::trim(line);
        if (t.size() >= 2 && t.starts_with("- ")) out.emplace_back(t);
    }
    return out;
}

// The lines go in as they are, one below the other under the header. from_snapshot and
// keep_matched_profile_in_block read them back through fact_lines, so a line must carry its "- "
// already or it is lost there.
std::string matched_block_of(const std::vector<std::string>& lines) {
    std::string out(MATCHED_FACTS_HEADER);
    for (const auto& l : lines) out += "\n" + l;
    return out;
}

// For an SQL IN list: 3 gives "?, ?, ?" and 0 gives an empty string. Values are bound from index 1
// in the same order, so n must equal the number of binds.
std::string placeholders(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
    return out;
}

// A task for the assistant gets no matched memories ("tell me a joke"),
// unless a first-person word says it is about the person.
bool task_without_self(std::string_view question) {
    // The first sentence alone decides whether this is a task; later sentences can only undo that,
    // by holding a first-person word. "tell me a joke" passes because its one "me" is exempt,
    // while "tell me about ..." keeps its "me" counted and is not taken as a task.
    const auto spans = capture::sentences(question);
    if (spans.empty()) return false;
    const auto first = capture::words(spans[0]);
    const auto w = capture::skip_leading_fillers(first);
    if (w.empty()) return false;
    // The opening word must be a request verb; one that is also listed as an advice verb does not
    // count, so such a question still gets its memories.
    if (!capture::among(capture::REQUEST_VERBS, w[0]) || capture::among(capture::ADVICE_VERBS, w[0])) return false;
    // The "me" of "tell me …" is exempt, but not in "tell me about …".
    const std::string* exempt = nullptr;
    if (w.size() >= 2 && (w[1] == "me" || w[1] == "us") && !(w.size() >= 3 && w[2] == "about")) exempt = &w[1];
    // This walks the whole sentence, skipped fillers included. The exempt word is told by address
    // and not by spelling, so a second "me" later in the sentence still makes it personal.
    for (const auto& word : first)
        if (&word != exempt && capture::is_first_person_word(word)) return false;
    for (std::size_t i = 1; i < spans.size(); ++i)
        for (const auto& word : capture::words(spans[i]))
            if (capture::is_first_person_word(word)) return false;
    return true;
}

}  // namespace

json::Value to_json(const MemoryRef& ref) {
    json::Value out = json::Value::object();
    out["memoryId"] = ref.memory_id;
    out["snippet"] = ref.snippet;
    out["profile"] = ref.profile;
    // These two flags are written only when true; read_memory_ref takes an absent flag as false,
    // so the round trip loses nothing.
    if (ref.matched) out["matched"] = true;
    if (ref.forgotten) out["forgotten"] = true;
    return out;
}

json::Parsed<MemoryRef> read_memory_ref(const json::Value& value) {
    MemoryRef ref;
    if (value.is_array()) {
        // In the array form the id and the snippet are required and the flags may be cut off from
        // the end: three elements set profile alone, and matched and forgotten stay at their
        // defaults. Elements after the fifth are ignored.
        if (value.size() < 2) return std::unexpected(json::JsonError{fmt::format(
                                      "invalid length {}, expected struct MemoryRef with 5 elements", value.size())});
        ref.memory_id = TRY(json::read_string(value[0]));
        ref.snippet = TRY(json::read_string(value[1]));
        bool* flags[] = {&ref.profile, &ref.matched, &ref.forgotten};
        for (std::size_t i = 0; i < 3 && i + 2 < value.size(); ++i) *flags[i] = TRY(json::read_bool(value[i + 2]));
        return ref;
    }
    if (!value.is_object()) return std::unexpected(json::invalid_type(value, "struct MemoryRef"));
    ref.memory_id = TRY(json::required_string(value, "memoryId"));
    ref.snippet = TRY(json::required_string(value, "snippet"));
    for (auto [name, field] : {std::pair{"profile", &ref.profile}, {"matched", &ref.matched}, {"forgotten", &ref.forgotten}})
        *field = TRY(json::optional_bool(value, name)).value_or(false);
    return ref;
}

json::Parsed<std::vector<MemoryRef>> read_memory_refs(std::string_view text) {
    auto value = TRY(json::parse(text));
    if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
    std::vector<MemoryRef> out;
    // One unreadable element fails the whole list, so a caller never gets part of it.
    for (const auto& element : value) out.push_back(TRY(read_memory_ref(element)));
    return out;
}

// White space runs, line breaks among them, become single spaces, which keeps the snippet on one
// line.
std::string snippet(std::string_view content) {
    std::string joined;
    for (auto piece : text::split_white_space(content)) {
        if (!joined.empty()) joined += ' ';
        joined.append(piece);
    }
    // The limit counts characters, not bytes, and the ellipsis is part of it: 160 characters stay
    // whole, while 161 become the first 159 and the ellipsis, again 160.
    if (utf8::char_count(joined) <= 160) return joined;
    return std::string(utf8::first_chars(joined, 159)) + "\u2026";
}

std::vector<std::string> normalize_question(std::string_view input) {
    std::string low = text::lower(utf8::trim(input));
    std::vector<std::string> out;
    std::string word;
    std::size_t at = 0;
    while (at < low.size()) {
        const std::size_t start = at;
        const char32_t c = utf8::next(low, at);
        // at has already moved past the character, so start to at spans all its bytes, and a
        // multi-byte letter is copied whole.
        if (c == U'\u2019' || c == U'\'') word += '\'';
        else if (text::is_alphabetic(c) || text::is_numeric(c)) word.append(low, start, at - start);
        else if (!word.empty()) out.push_back(std::exchange(word, {}));
    }
    if (!word.empty()) out.push_back(std::move(word));
    return out;
}

bool mentions_self(const std::vector<std::string>& words) {
    return std::ranges::any_of(words, [](const std::string& w) {
        return w == "i" || w == "me" || w == "my" || w == "mine" || w == "myself";
    });
}

// Words are cut again at apostrophes, and pieces shorter than two characters or listed as stop
// words are dropped: "sam's" leaves "sam", since "s" is too short.
std::vector<std::string> content_words(std::string_view text) {
    std::vector<std::string> out;
    for (const auto& word : capture::words(text)) {
        std::string_view rest = word;
        while (true) {
            auto cut = rest.find('\'');
            auto piece = rest.substr(0, cut);
            if (utf8::char_count(piece) >= 2 && !capture::among(capture::STOP_WORDS, piece)) out.emplace_back(piece);
            if (cut == std::string_view::npos) break;
            rest.remove_prefix(cut + 1);
        }
    }
    // The sort must stay: unique removes only neighbouring duplicates, and shares_content_word
    // runs a binary search on this list.
    std::ranges::sort(out);
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

bool shares_content_word(const std::vector<std::string>& words, std::string_view text) {
    // With no words the answer is false. memory_block therefore skips its filter when the question
    // has no content words; otherwise the filter would drop all the word matches.
    if (words.empty()) return false;
    const auto theirs = content_words(text);
    return std::ranges::any_of(words, [&](const std::string& w) { return std::ranges::binary_search(theirs, w); });
}

std::string MemoryContext::refs_json() const {
    json::Value array = json::Value::array();
    for (const auto& r : refs) array.push_back(to_json(r));
    return json::dump(array);
}

// Turning it back into a context takes from_snapshot, which enters guards of its own.
MemoryContextSnapshot MemoryContext::snapshot() const { return *this; }

// Nothing is searched anew: the ids and versions in the snapshot are admitted again, and lines and
// refs are then kept or dropped by what came through.
Result<MemoryContext> MemoryContext::from_snapshot(db::Connection& conn, const MemoryContextSnapshot& snapshot,
                                                   std::string_view question) {
    MemoryContext out;
    out.matched_count = snapshot.matched_count;
    out.memories_available = snapshot.memories_available;
    out.withheld_count = snapshot.withheld_count;
    out.mentions_self = snapshot.mentions_self;

    std::vector<std::string> ids;
    for (const auto& r : snapshot.refs) ids.push_back(r.memory_id);
    out.guards.push_back(barrier::enter_available(ids));
    // Refers to an element of out.guards, so it is used only before the next guard is pushed
    // there, which may invalidate the reference.
    const barrier::ReaderGuard& held = out.guards.back();

    // Every version handed out again: the matched lines' own versions and
    // the profile facts' current versions.
    IdSet profile_ids;
    for (const auto& r : snapshot.refs)
        if (r.profile) profile_ids.insert(r.memory_id);
    std::vector<memory::RetrievalHit> hits;
    for (const auto& d : snapshot.digests)
        if (held.holds(d.memory_id)) hits.push_back({d.version_id, d.memory_id, {}, 0});
    if (!profile_ids.empty()) {
        std::vector<std::string> list(profile_ids.begin(), profile_ids.end());
        auto stmt = TRY(conn.prepare("SELECT m.id, m.current_version_id FROM memory m WHERE m.id IN (" +
                                     placeholders(list.size()) + ")"));
        for (std::size_t i = 0; i < list.size(); ++i) TRY(stmt.bind(static_cast<int>(i + 1), list[i]));
        // A memory without a current version adds no hit, so it is missing from live_memories
        // below and takes the stored profile with it.
        while (TRY(stmt.step()))
            if (!stmt.is_null(1) && held.holds(stmt.text(0))) hits.push_back({stmt.text(1), stmt.text(0), {}, 0});
    }
    auto admitted = TRY(memory::admit_and_log(conn, question, std::move(hits)));
    IdSet live_versions, live_memories;
    for (const auto& h : admitted.hits) {
        live_versions.insert(h.version_id);
        live_memories.insert(h.memory_id);
    }

    // A profile fact gone makes the stored profile stale: it is left out whole.
    const bool profile_whole = std::ranges::all_of(profile_ids, [&](const auto& id) { return live_memories.contains(id); });
    if (profile_whole) out.profile_block = snapshot.profile_block;

    std::vector<std::string> lines;
    if (snapshot.matched_block) {
        // Facts and digests are paired by position, counted from the end. With 5 facts and 3
        // digests moved is 2: facts 0 and 1 stand or fall with the profile, and fact 2 belongs to
        // digest 0. Fewer facts than digests gives 0, where a plain unsigned subtraction would
        // wrap.
        auto facts = fact_lines(*snapshot.matched_block);
        // The lines before the digests' are profile facts moved into the block.
        const std::size_t moved = facts.size() > snapshot.digests.size() ? facts.size() - snapshot.digests.size() : 0;
        for (std::size_t i = 0; i < facts.size(); ++i) {
            if (i < moved) {
                if (profile_whole) lines.push_back(facts[i]);
                continue;
            }
            const auto& d = snapshot.digests[i - moved];
            // Line and digest are dropped together, which keeps the two lists paired in the new
            // context as well.
            if (!live_versions.contains(d.version_id)) continue;
            lines.push_back(facts[i]);
            out.digests.push_back(d);
        }
    }
    // Built from the digests that survived, so a matched ref whose line was dropped above goes
    // too.
    IdSet digest_memories;
    for (const auto& d : out.digests) digest_memories.insert(d.memory_id);
    for (const auto& r : snapshot.refs) {
        const bool from_profile = r.profile || (r.matched && !digest_memories.contains(r.memory_id) &&
                                                profile_ids.contains(r.memory_id));
        if (from_profile ? (profile_whole && live_memories.contains(r.memory_id)) : digest_memories.contains(r.memory_id))
            out.refs.push_back(r);
    }
    if (!lines.empty()) out.matched_block = matched_block_of(lines);
    // The count can only shrink here: a stored 4 with 3 lines left becomes 3.
    out.matched_count = std::min<std::uint64_t>(out.matched_count, lines.size());
    out.guards.push_back(std::move(admitted.guard));
    out.release_unreferenced();
    return out;
}

// Goes by the profile flag alone, so refs that keep_matched_profile_in_block has moved, whose flag
// is now false, stay.
void MemoryContext::drop_profile() {
    profile_block.reset();
    std::erase_if(refs, [](const MemoryRef& r) { return r.profile; });
    release_unreferenced();
}

void MemoryContext::keep_matched_profile_in_block() {
    if (!profile_block) return;
    const auto facts = fact_lines(*profile_block);
    std::vector<std::string> moved;
    std::size_t h = 0;
    for (auto& r : refs) {
        // h counts the refs that stand for a line of the profile block. memory_block gives a plain
        // matched memory neither flag, so it is passed over; a profile memory it turned into a
        // matched one still has its line and must be counted. Refs flagged profile, matched and
        // both get indexes 0, 1 and 2, and only the last one's line is moved.
        if (!r.profile && !r.matched) continue;
        const std::size_t index = h++;
        if (index >= facts.size() || !(r.profile && r.matched)) continue;
        if (std::ranges::find(moved, facts[index]) == moved.end()) moved.push_back(facts[index]);
        r.profile = false;
        ++matched_count;
    }
    if (moved.empty()) return;
    // Moved facts go before the matched lines, the order from_snapshot expects when it takes the
    // surplus at the front as profile facts. A matched line with the same text is not repeated.
    std::vector<std::string> lines = moved;
    if (matched_block)
        for (auto& l : fact_lines(*matched_block))
            if (std::ranges::find(moved, l) == moved.end()) lines.push_back(std::move(l));
    matched_block = matched_block_of(lines);
}

void MemoryContext::release_unreferenced() {
    // Without refs nothing needs holding, so the guards are let go at once. Otherwise a guard is
    // narrowed only if it holds an id that no ref names.
    if (refs.empty()) {
        guards.clear();
        return;
    }
    IdSet named;
    for (const auto& r : refs) named.insert(r.memory_id);
    for (auto& g : guards)
        if (!std::ranges::all_of(g.ids(), [&](const std::string& id) { return named.contains(id); })) g.keep_only(named);
}

// The profile is settled first, then the matches are retrieved, filtered, perhaps reranked, and
// fitted to the budget. Returning early is normal: a plain task gets the profile at most, and a
// question without hits gets no matched block.
Result<MemoryContext> memory_block(db::Connection& conn, std::string_view question, const MemoryBudget& budget,
                                   ProfileMode mode, const std::optional<memory::MeaningQuery>& meaning,
                                   std::optional<std::string_view> origin) {
    MemoryContext ctx;
    // Memories with a version extracted from a document of the given origin; they are kept out of
    // the matched lines, and out of the profile by leaving it out whole.
    IdSet excluded;
    if (origin)
        // From the origin's few documents to their versions, in that order.
        TRY(conn.for_each("SELECT mv.memory_id FROM source_document d CROSS JOIN candidate k ON k.source_document_id = "
                          "d.id CROSS JOIN memory_version mv ON mv.origin_ref = k.id AND mv.origin_kind = 'extraction' "
                          "WHERE d.origin = ?1",
                          [&](db::Statement& s) { excluded.insert(s.text(0)); }, *origin));

    IdSet profile_set;
    if (mode != ProfileMode::off) {
        auto profile = TRY(memory::profile::get(conn));
        auto trimmed = profile ? memory::profile::trim_to_tokens(profile->text, budget.profile_tokens) : std::nullopt;
        if (trimmed && !trimmed->first.empty()) {
            // trimmed->second says how many ids belong to the shortened text; min keeps the range
            // inside the list, so 6 with 4 ids takes 4.
            std::vector<std::string> kept(profile->memory_ids.begin(),
                                          profile->memory_ids.begin() +
                                              static_cast<std::ptrdiff_t>(std::min(trimmed->second, profile->memory_ids.size())));
            const bool any_excluded = std::ranges::any_of(kept, [&](const auto& id) { return excluded.contains(id); });
            if (!kept.empty() && !any_excluded) {
                // Entered before the contents are read, so the check below and the use of the text
                // both happen under the guard. It moves into the context only when the profile is
                // used.
                auto guard = TRY(barrier::enter(kept));
                auto stmt = TRY(conn.prepare("SELECT m.id, mv.content FROM memory m JOIN memory_version mv ON mv.id = "
                                             "m.current_version_id WHERE m.id IN (" +
                                             placeholders(kept.size()) +
                                             ") AND m.status = 'active' AND mv.content IS NOT NULL AND NOT " +
                                             memory::embedding_refusals::memory_refused));
                for (std::size_t i = 0; i < kept.size(); ++i) TRY(stmt.bind(static_cast<int>(i + 1), kept[i]));
                std::map<std::string, std::string, std::less<>> contents;
                while (TRY(stmt.step())) contents[stmt.text(0)] = stmt.text(1);
                // An id without a row is no longer active, has no content or is refused. The
                // profile text may still state that fact, so the whole profile is left out.
                const bool stale = std::ranges::any_of(kept, [&](const auto& id) { return !contents.contains(id); });
                if (!stale) {
                    // The refs follow the order of the profile's ids;
                    // keep_matched_profile_in_block depends on it to find the line of a ref.
                    for (const auto& id : kept) ctx.refs.push_back({id, snippet(contents[id]), true, false, false});
                    ctx.profile_block = std::move(trimmed->first);
                    profile_set.insert(kept.begin(), kept.end());
                    ctx.guards.push_back(std::move(guard));
                }
            }
        }
    }

    if (task_without_self(question)) return ctx;

    auto found = TRY(memory::retrieve_admitted_hybrid(conn, question, 64, meaning));
    ctx.guards.push_back(std::move(found.guard));
    const IdSet meaning_only(found.meaning_only.begin(), found.meaning_only.end());
    const auto qw = content_words(question);
    // A word hit must share a content word with the question. Hits found by meaning alone are
    // spared, as they may share none.
    if (!qw.empty())
        std::erase_if(found.hits, [&](const memory::RetrievalHit& h) {
            return !meaning_only.contains(h.version_id) && !shares_content_word(qw, h.content);
        });

    if (mode != ProfileMode::on_without_withheld) {
        const auto withheld = TRY(withheld_matches(conn, question));
        // Counted by the same content-word test as the hits above, so the withheld number is
        // comparable with them.
        std::uint64_t n = qw.empty() ? withheld.size()
                                     : static_cast<std::uint64_t>(std::ranges::count_if(
                                           withheld, [&](const std::string& c) { return shares_content_word(qw, c); }));
        ctx.withheld_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
    }

    if (found.hits.empty()) {
        // Set on this path alone, when the search left no hit.
        ctx.mentions_self = mentions_self(normalize_question(question));
        ctx.release_unreferenced();
        return ctx;
    }
    if (TRY(settings::SettingsStore(conn).memory_recency_ranking())) {
        IdSet exempt;
        for (const auto& h : found.hits)
            if (meaning_only.contains(h.version_id)) exempt.insert(h.memory_id);
        found.hits = TRY(memory::ranking::rerank(conn, std::move(found.hits), "now", exempt));
    }

    // These point into found.hits, so they are gathered after rerank has replaced that vector, and
    // it must not change while they are in use.
    std::vector<const memory::RetrievalHit*> entries;
    for (const auto& h : found.hits) {
        if (excluded.contains(h.memory_id)) continue;
        // A profile fact found by its words is already in the profile block, so its ref is marked
        // and no second line is made. One found by meaning alone goes on as an entry and may get a
        // matched line as well.
        if (profile_set.contains(h.memory_id) && !meaning_only.contains(h.version_id)) {
            auto ref = std::ranges::find_if(ctx.refs, [&](const MemoryRef& r) { return r.profile && r.memory_id == h.memory_id; });
            if (ref != ctx.refs.end()) ref->matched = true;
            continue;
        }
        entries.push_back(&h);
    }
    // Taken before the budget is applied, so it can be greater than matched_count.
    ctx.memories_available = entries.size();

    std::uint64_t used = estimate(MATCHED_FACTS_HEADER.size()) + 1;
    std::vector<std::string> lines;
    for (const auto* h : entries) {
        if (lines.size() >= budget.matched_max) break;
        std::string line = send_manifest::memory_line(h->content);
        const std::uint64_t cost = used + estimate(line.size()) + 1;
        // A line that does not fit is skipped and the search goes on, since a shorter one later
        // may still fit. With 10 tokens used, a line of 41 bytes costs 11 + 1 and brings the total
        // to 22.
        if (cost > budget.matched_tokens) continue;
        // Size and hash are of the finished line, not of the raw content. Digests are added in
        // step with lines, because from_snapshot pairs them by position.
        ctx.digests.push_back({h->memory_id, h->version_id, line.size(), memory::sha256_hex(line)});
        // The memory has a ref from the profile already; that one is changed from profile to
        // matched, so the id is not listed twice.
        if (profile_set.contains(h->memory_id)) {
            auto ref = std::ranges::find_if(ctx.refs, [&](const MemoryRef& r) { return r.profile && r.memory_id == h->memory_id; });
            if (ref != ctx.refs.end()) {
                ref->profile = false;
                ref->matched = true;
            }
        } else {
            ctx.refs.push_back({h->memory_id, snippet(h->content), false, false, false});
        }
        lines.push_back(std::move(line));
        used = cost;
    }
    ctx.matched_count = lines.size();
    if (!lines.empty()) ctx.matched_block = matched_block_of(lines);
    ctx.release_unreferenced();
    return ctx;
}

Result<std::vector<std::string>> withheld_matches(db::Connection& conn, std::string_view question) {
    // The words the word search matches on: a stop word would meet most of
    // the store, only for memory_block to drop what shares no content word.
    const auto terms = memory::content_terms(TRY(fts_query_terms(conn, question)));
    std::vector<std::string> out;
    if (terms.empty()) return out;
    std::string expression;
    // Joined with OR, so a version matches when it holds at least one of the terms.
    for (const auto& q : memory::fts_quote(terms)) expression += (expression.empty() ? "" : " OR ") + q;
    // The words' matches meet the withheld versions as bare rowids, each
    // list read from an index alone (the partial index holds only withheld
    // memories) and met here; only the versions in both are read as rows.
    std::vector<std::int64_t> matched, withheld, both;
    TRY(conn.for_each("SELECT rowid FROM memory_search WHERE memory_search MATCH ?1",
                      [&](db::Statement& s) { matched.push_back(s.int64(0)); }, expression));
    if (matched.empty()) return out;
    // SQLite refuses a statement whose INDEXED BY index is absent or cannot serve it, so this
    // condition and the index's own must be changed together.
    TRY(conn.for_each("SELECT v.rowid FROM memory w INDEXED BY memory_withheld JOIN memory_version v ON v.id = "
                      "w.current_version_id WHERE w.use_in_answers = 0",
                      [&](db::Statement& s) { withheld.push_back(s.int64(0)); }));
    // set_intersection needs both lists in ascending order: {2, 5, 9} and {2, 5, 7} leave {2, 5}.
    std::ranges::sort(matched);
    std::ranges::sort(withheld);
    std::ranges::set_intersection(matched, withheld, std::back_inserter(both));
    if (both.empty()) return out;
    // The lists above say only that a version matched and is withheld; status, retirement and
    // content are tested here. Ordering by rowid gives the results a fixed order.
    auto stmt = TRY(conn.prepare("SELECT mv.content FROM memory_version mv JOIN memory m ON m.id = mv.memory_id WHERE "
                                 "mv.rowid IN (" + placeholders(both.size()) +
                                 ") AND m.current_version_id = mv.id AND m.use_in_answers = 0 AND m.status = 'active' "
                                 "AND mv.retired_at IS NULL AND mv.content IS NOT NULL ORDER BY mv.rowid"));
    for (std::size_t i = 0; i < both.size(); ++i) TRY(stmt.bind(static_cast<int>(i + 1), both[i]));
    while (TRY(stmt.step())) out.push_back(stmt.text(0));
    return out;
}

// Tests the trimmed text and the ids but not the origin, the guard or stale facts, so memory_block
// may still leave the profile out after a true here.
Result<bool> profile_available(db::Connection& conn, std::uint64_t budget_tokens) {
    auto profile = TRY(memory::profile::get(conn));
    if (!profile) return false;
    auto trimmed = memory::profile::trim_to_tokens(profile->text, budget_tokens);
    return trimmed && !trimmed->first.empty() && trimmed->second > 0 && !profile->memory_ids.empty();
}

Result<std::vector<std::string>> fts_query_terms(db::Connection& conn, std::string_view text) {
    // The probe table's tokenizer called directly: its distinct terms in its
    // vocabulary's order, with no row written, read and deleted per question.
    std::set<std::string, std::less<>> terms;
    const std::string_view texts[] = {text};
    const int rc = db::fts_tokens::tokens_each(conn.handle(), texts, [&](std::size_t, std::string_view token) {
        // Looked up as a view first, so a repeated token allocates no string.
        if (!terms.contains(token)) terms.emplace(token);
    });
    if (rc != SQLITE_OK) return std::unexpected(CoreError::storage(fmt::format("question terms: {}", sqlite3_errstr(rc))));
    return std::vector<std::string>(terms.begin(), terms.end());
}

// The retrieval itself takes no guard; admit_and_log does so afterwards and hands the guard back
// with the hits, to be held for as long as they are used.
Result<memory::AdmittedHits> search_logged(db::Connection& conn, std::string_view question,
                                           std::optional<std::size_t> limit) {
    auto hits = TRY(memory::retrieve_unguarded(conn, question, limit));
    return memory::admit_and_log(conn, question, std::move(hits));
}

}  // namespace tolvar::chat::memory_bridge
