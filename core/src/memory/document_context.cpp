// The context gathering of a local turn: the memory block, then one
// documents block holding the knowledge lines and the document passages,
// with the citations of the passages taken.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "memory/document_search.h"
#include "memory/documents.h"
#include "utf8.h"

namespace tolvar::memory::document_search {

namespace {

// Caps the passage lines only; knowledge lines count neither here nor against block_tokens.
constexpr std::size_t max_lines = 4;
constexpr std::uint64_t block_tokens = 600;
constexpr std::uint64_t conversation_tokens = 150;
// Charged before the first passage, so the passages share 600 - 75 = 525.
constexpr std::uint64_t header_cost = 75;

// A space is written only when a visible character follows, so leading and trailing white space
// vanish and a passage with line breaks stays on one line: "  a \n b " becomes "a b".
std::string collapsed(std::string_view text) {
    std::string out;
    bool space = false;
    std::size_t at = 0;
    while (at < text.size()) {
        char32_t c = utf8::next_lossy(text, at);
        if (utf8::is_white_space(c)) {
            space = true;
            continue;
        }
        if (space && !out.empty()) out.push_back(' ');
        space = false;
        utf8::append(out, c);
    }
    return out;
}

// Estimates from bytes, not characters: a quarter rounded up, plus one for the line. 10 bytes cost
// 13 / 4 + 1 = 4.
std::uint64_t line_cost(std::string_view line) { return (line.size() + 3) / 4 + 1; }

}  // namespace

// The memory block must come first: its length sets the room for knowledge, and its refs decide
// which chat passages would repeat it. A failure there or in the document search fails the whole
// call.
Result<DocumentContext> document_context(db::Connection& conn, DocumentContextInput input) {
    DocumentContext out;
    std::optional<std::string> knowledge;
    if (input.use_memory) {
        out.memory = TRY(chat::memory_bridge::memory_block(conn, input.question, input.budget, input.profile_mode,
                                                           input.meaning, input.attachment_origin));
        // The allowance in characters, at four per token. Knowledge gets what the memory blocks
        // left, but at most half: with b = 2000, c = 1500 leaves 500, while c = 300 gives 1000,
        // not 1700. The comparison before b - c keeps the unsigned subtraction from wrapping.
        const std::uint64_t b = 4 * input.budget.matched_tokens;
        std::uint64_t c = 0;
        if (out.memory.profile_block) c += utf8::char_count(*out.memory.profile_block);
        if (out.memory.matched_block) c += utf8::char_count(*out.memory.matched_block) + (c ? 1 : 0);
        const std::uint64_t k = std::min(b > c ? b - c : 0, b / 2);
        // A failing knowledge search only loses its lines.
        if (k > 0 && input.knowledge)
            if (auto block = input.knowledge(conn, input.question, 3, k); block && *block && !utf8::trim(**block).empty())
                knowledge = std::move(**block);
    }

    std::vector<std::string> lines;
    if (!input.no_documents) {
        // Asks for more hits than max_lines, since the checks below may drop several.
        const auto hits = TRY(retrieve_document_hybrid(conn, input.question, 16, input.meaning));
        std::set<std::string, std::less<>> in_block;
        // Stays empty when memory is off, which also skips the repetition check below.
        for (const auto& ref : out.memory.refs) in_block.insert(ref.memory_id);
        std::uint64_t cost = header_cost;
        std::uint64_t conversation_cost = 0;
        bool conversation_taken = false;
        for (const auto& hit : hits) {
            if (lines.size() >= max_lines) break;
            if (input.attachment_origin && hit.origin == *input.attachment_origin) continue;
            // A conversation-born document a memory was since corrected, retired
            // or withdrawn from is not quoted back.
            if (TRY(conn.query_value<std::int64_t>(
                    "SELECT 1 FROM candidate c JOIN memory_version mv ON mv.origin_kind = 'extraction' AND "
                    "mv.origin_ref = c.id JOIN memory m ON m.id = mv.memory_id JOIN source_document sd ON sd.id = "
                    "c.source_document_id WHERE c.source_document_id = ?1 AND (substr(sd.origin, 1, length('chat "
                    "message ')) = 'chat message ' OR substr(sd.origin, 1, length('photo in message ')) = 'photo in "
                    "message ' OR substr(sd.origin, 1, length('typed in Remember ')) = 'typed in Remember ' OR "
                    "substr(sd.origin, 1, length('brought from ')) = 'brought from ') AND (m.status <> 'active' OR "
                    "mv.retired_at IS NOT NULL OR m.use_in_answers = 0) LIMIT 1",
                    hit.document_id)))
                continue;
            const bool chat_born = hit.origin.starts_with(chat_message_prefix);
            if (chat_born) {
                // Set only once a line is taken, so a chat passage dropped for its size leaves the
                // place to a later one.
                if (conversation_taken) continue;
                if (!in_block.empty()) {
                    bool repeated = false;
                    // A chat message that gave rise to a memory already in the memory block would
                    // tell the model the same thing twice.
                    TRY(conn.for_each("SELECT DISTINCT mv.memory_id FROM candidate c JOIN memory_version mv ON "
                                      "mv.origin_kind = 'extraction' AND mv.origin_ref = c.id WHERE "
                                      "c.source_document_id = ?1",
                                      [&](const db::Statement& s) { repeated = repeated || in_block.contains(s.text(0)); },
                                      hit.document_id));
                    if (repeated) continue;
                }
            }
            auto line = fmt::format("- {}: {}", hit.origin, collapsed(hit.text));
            const auto line_tokens = line_cost(line);
            // Skips rather than stops, as a shorter, lower-ranked passage may still fit: at cost
            // 560 a line of 50 is passed over and one of 40 fills the block exactly.
            if (cost + line_tokens > block_tokens) continue;
            if (chat_born && conversation_cost + line_tokens > conversation_tokens) continue;
            cost += line_tokens;
            if (chat_born) {
                conversation_cost += line_tokens;
                conversation_taken = true;
            }
            lines.push_back(std::move(line));
            // Pushed together with its line, so sources and passage lines keep the same order. The
            // citation holds the passage text as stored, not the collapsed wording.
            out.sources.push_back({hit.id, hit.document_id, hit.origin, hit.text,
                                   static_cast<std::uint64_t>(hit.char_start), static_cast<std::uint64_t>(hit.char_end),
                                   false});
        }
    }
    // The knowledge lines share the documents block: under the facts header a
    // compact prompt would drop them.
    if (knowledge || !lines.empty()) {
        std::string block(DOCUMENTS_HEADER);
        if (knowledge) block += "\n" + *knowledge;
        for (const auto& line : lines) block += "\n" + line;
        out.documents_block = std::move(block);
    }
    return out;
}

}  // namespace tolvar::memory::document_search
