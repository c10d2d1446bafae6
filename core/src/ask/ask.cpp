/*
 * Answers a question from stored memories and accepts a model's answer only when its citations
 * check out. A question is first screened by its words, then memories are retrieved, and the
 * answer backend is asked either with those memories or, when there are none, in general. Each
 * cited version is then traced back to where it came from. Database work goes through short
 * callbacks, with the model called between them. The two entry points differ only in how those
 * callbacks get a connection, and the JSON functions at the end turn results into output.
 */
#include "ask/ask.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>

#include "chat/memory_bridge.h"
#include "feedback/ask.h"
#include "inference/answer.h"
#include "memory/provenance.h"

namespace tolvar::ask {
namespace {

using Words = std::vector<std::string>;
using Step = std::function<Result<>(const std::function<Result<>(db::Connection&)>&)>;

// `at` must not be past the end, or the unsigned subtraction wraps. The callers keep to this,
// since they advance only over words that matched.
bool starts_with(const Words& words, std::size_t at, std::initializer_list<std::string_view> phrase) {
    if (words.size() - at < phrase.size()) return false;
    std::size_t i = at;
    for (auto w : phrase)
        if (words[i++] != w) return false;
    return true;
}

// How many words a polite lead-in at `at` takes, 0 when none.
std::size_t lead_in(const Words& w, std::size_t at) {
    if (starts_with(w, at, {"please"})) return 1;
    for (auto modal : {"can", "could", "would", "will"})
        if (starts_with(w, at, {modal, "you"})) return 2;
    if (starts_with(w, at, {"go", "ahead", "and"})) return 3;
    if (starts_with(w, at, {"i", "want", "you", "to"}) || starts_with(w, at, {"i", "need", "you", "to"}) ||
        starts_with(w, at, {"i'd", "like", "you", "to"}))
        return 4;
    return 0;
}

bool is_action(const Words& w, std::size_t at) {
    static constexpr std::string_view single[] = {"email", "mail",  "send",   "text",    "message", "call",
                                                  "phone", "book",  "schedule", "buy",   "order",   "pay",
                                                  "post",  "tweet", "forward", "reply",  "share",   "upload",
                                                  "download", "add", "create", "set",    "delete",  "remove",
                                                  "cancel"};
    if (at >= w.size()) return false;
    for (auto word : single)
        if (w[at] == word) return true;
    return starts_with(w, at, {"remind", "me", "to"});
}

// Unlike the action test, this looks at every word, wherever it stands.
bool about_commitments(const Words& w) {
    static const std::set<std::string, std::less<>> words = {"owe", "owed", "promise", "promised", "promises",
                                                             "overdue", "commitment", "commitments"};
    return std::ranges::any_of(w, [](const std::string& x) { return words.contains(x); });
}

// Gives memory id, kind, origin and creation time, in that order. A version without a row is a
// storage error, not an empty result.
Result<std::tuple<std::string, std::string, std::string, std::string>> version_row(db::Connection& conn,
                                                                                    const std::string& id) {
    std::optional<std::tuple<std::string, std::string, std::string, std::string>> found;
    auto done = conn.for_each(
        "SELECT m.id, m.kind, mv.origin_kind, mv.created_at FROM memory_version mv JOIN memory m ON m.id = "
        "mv.memory_id WHERE mv.id = ?1",
        [&](const db::Statement& s) {
            if (!found) found.emplace(s.text(0), s.text(1), s.text(2), s.text(3));
        },
        id);
    if (!done) return std::unexpected(CoreError::from_sqlite(done.error()));
    if (!found) return std::unexpected(CoreError::storage(fmt::format("version {} was not found", id)));
    return *found;
}

// One link of a correction chain; supersedes names the version this one replaced and is empty
// where the column is null.
struct ChainStep {
    std::string origin;
    std::optional<std::string> supersedes;
    std::string created_at;
};

Result<ChainStep> chain_step(db::Connection& conn, const std::string& id) {
    std::optional<ChainStep> found;
    auto done = conn.for_each(
        "SELECT origin_kind, supersedes_version_id, created_at FROM memory_version WHERE id = ?1",
        [&](const db::Statement& s) {
            if (!found) found = ChainStep{s.text(0), s.optional_text(1), s.text(2)};
        },
        id);
    if (!done) return std::unexpected(CoreError::from_sqlite(done.error()));
    if (!found) return std::unexpected(CoreError::storage(fmt::format("version {} was not found", id)));
    return *found;
}

// The order of the checks decides the outcome: actions and commitment questions return before
// anything is retrieved or recorded, and the model is reached only after retrieval. A failed store
// or model call leaves through TRY with its error.
Result<AskAnswer> run(const Step& on_store, std::string question, RetrievalBackend& retrieval, AnswerBackend& answer) {
    const Words words = chat::memory_bridge::normalize_question(question);
    // Lead-ins may follow one another: for the words could, you, please, email the steps are 2 and
    // 1, so the action test sees "email" at 3. lead_in() gives 0 at the end of the words, which
    // stops the loop.
    std::size_t at = 0;
    while (std::size_t n = lead_in(words, at)) at += n;
    if (is_action(words, at)) return AskAnswer{AskAnswer::Kind::cannot_act};
    if (about_commitments(words)) return AskAnswer{AskAnswer::Kind::commitment_question};

    // Filled inside the callback but declared out here, because hits below refers into it until
    // the answer is built.
    std::optional<memory::AdmittedHits> found;
    TRY(on_store([&](db::Connection& conn) -> Result<> {
        found.emplace(TRY(retrieval.retrieve(conn, question)));
        return {};
    }));
    const auto& hits = found->hits;
    // abstained is true only for nothing_relevant; the capacity and citation refusals are recorded
    // with false.
    auto record = [&](bool abstained) {
        return on_store([&](db::Connection& conn) -> Result<> {
            TRY(feedback::record_ask(conn, question, abstained));
            return {};
        });
    };

    if (hits.empty()) {
        // With no memory to go on, a question matched by mentions_self() is turned down rather
        // than handed to the model, which would have nothing stored to base its answer on.
        if (chat::memory_bridge::mentions_self(words)) {
            TRY(record(true));
            return AskAnswer{AskAnswer::Kind::nothing_relevant};
        }
        auto text = TRY(answer.answer_general(question));
        TRY(record(false));
        return AskAnswer{AskAnswer::Kind::general, std::move(text), {}, answer.model_identity()};
    }

    // Each hit costs its content plus 40 bytes, and the question shares the same 3499. A question
    // of 99 bytes leaves 3400: three hits of 1000 bytes need 3120 and fit, four need 4160 and do
    // not.
    std::size_t need = 0;
    for (const auto& h : hits) need += h.content.size() + 40;
    // A longer question gives a budget of 0; the plain subtraction would wrap to a huge one.
    const std::size_t budget = question.size() > 3499 ? 0 : 3499 - question.size();
    // Too many hits refuse the whole question; none is dropped to make the rest fit, so the model
    // never answers from a silently shortened set.
    if (need > budget) {
        TRY(record(false));
        return AskAnswer{AskAnswer::Kind::capacity_exceeded};
    }
    std::vector<std::string> lines, supplied;
    std::map<std::string, std::string> content_of;
    for (const auto& h : hits) {
        // The version id leads each line, and it is this id that the answer has to cite in
        // brackets.
        lines.push_back(fmt::format("{}\t{}", h.version_id, h.content));
        supplied.push_back(h.version_id);
        content_of.emplace(h.version_id, h.content);
    }
    auto cited = TRY(answer.answer(question, lines));
    if (!citations_are_valid(cited, supplied)) {
        TRY(record(false));
        return AskAnswer{AskAnswer::Kind::no_valid_citation};
    }
    AskAnswer out{AskAnswer::Kind::answered, cited.text, {}, std::nullopt};
    TRY(on_store([&](db::Connection& conn) -> Result<> {
        // content_of.at() finds every id, because the citation check has shown that the declared
        // ids are all among those supplied.
        for (const auto& id : cited.cited_ids) out.cited.push_back(TRY(cited_memory(conn, id, content_of.at(id))));
        // Comes after the lookups, so an answer whose sources cannot be traced returns an error
        // and is not recorded as asked.
        TRY(feedback::record_ask(conn, question, false));
        return {};
    }));
    out.model = answer.model_identity();
    return out;
}

}  // namespace

// Three things must hold: the text has at least one bracketed id, each was supplied, and together
// they are exactly the declared ids. As sets are compared, order and repeats do not matter: "Tea
// [v1], milk [v2]" agrees with v2, v1, v1. Any other bracketed text, such as "[sic]", makes the
// answer invalid.
bool citations_are_valid(const CitedAnswer& answer, const std::vector<std::string>& supplied) {
    std::set<std::string, std::less<>> bracketed;
    std::string_view text = answer.text;
    for (std::size_t at = 0;;) {
        auto open = text.find('[', at);
        if (open == std::string_view::npos) break;
        auto close = text.find(']', open + 1);
        // An opening bracket that is never closed ends the scan and is not counted as a citation.
        if (close == std::string_view::npos) break;
        bracketed.emplace(text.substr(open + 1, close - open - 1));
        at = close + 1;
    }
    if (bracketed.empty()) return false;
    for (const auto& b : bracketed)
        if (std::ranges::find(supplied, b) == supplied.end()) return false;
    std::set<std::string, std::less<>> declared(answer.cited_ids.begin(), answer.cited_ids.end());
    return declared == bracketed;
}

// Follows corrections back to the version that began the chain, since that one tells where the
// memory came from. If v3 corrects v2 and v2 corrects v1, typed by the user, the source carries
// v1's time and corrected_at v3's, while the id stays v3.
Result<CitedMemory> cited_memory(db::Connection& conn, const std::string& version_id, const std::string& content) {
    auto [memory_id, kind, own_origin, own_created] = TRY(version_row(conn, version_id));
    if (kind != "preference" && kind != "assertion" && kind != "sourced_fact")
        return std::unexpected(CoreError::storage(fmt::format("memory {} has an unknown kind", memory_id)));
    std::set<std::string> visited;
    std::string current = version_id;
    CitationSource source;
    for (;;) {
        // Meeting a version twice means the chain loops; without this check the walk would never
        // end.
        if (!visited.insert(current).second)
            return std::unexpected(
                CoreError::storage(fmt::format("version {} has a cyclic correction chain", version_id)));
        auto [origin, supersedes, created] = TRY(chain_step(conn, current));
        // A correction has no source of its own, so it must name the version it replaced.
        if (origin == "user_correction") {
            if (!supersedes)
                return std::unexpected(
                    CoreError::storage(fmt::format("correction {} names no prior version", current)));
            current = *supersedes;
            continue;
        }
        if (origin == "user_entry") {
            source = SourceYou{created};
            break;
        }
        if (origin == "extraction") {
            // An extraction may come from text the user typed, which counts as the user's own
            // entry. For any other origin a source span is required, as the citation has to point
            // at a place in the document.
            auto p = TRY(memory::provenance(conn, current));
            if (p.origin == "typed by you") source = SourceYou{created};
            else if (!p.source_span)
                return std::unexpected(
                    CoreError::storage(fmt::format("extraction version {} has no source span", current)));
            else source = SourceDocument{p.origin.value_or(""), *p.source_span};
            break;
        }
        return std::unexpected(
            CoreError::storage(fmt::format("version {} has an unsupported origin {}", current, origin)));
    }
    // Set from the cited version itself, not from corrections further back; it stays empty when
    // that version is not a correction.
    std::optional<std::string> corrected_at;
    if (own_origin == "user_correction") corrected_at = own_created;
    return CitedMemory{version_id, memory_id, content, kind, std::move(source), std::move(corrected_at)};
}

// Every step runs on the caller's one connection, which must stay usable throughout, including
// while the model answers.
Result<AskAnswer> ask_with_seams(db::Connection& conn, std::string question, RetrievalBackend& retrieval,
                                 AnswerBackend& answer) {
    Step on_conn = [&](const std::function<Result<>(db::Connection&)>& f) { return f(conn); };
    return run(on_conn, std::move(question), retrieval, answer);
}

// Asks the store for a connection anew at each step, so none of these callbacks is open while the
// model is working.
Result<AskAnswer> ask_on_store(db::ChatDb& store, std::string question, RetrievalBackend& retrieval,
                               AnswerBackend& answer) {
    Step on_store = [&](const std::function<Result<>(db::Connection&)>& f) { return store.with_conn(f); };
    return run(on_store, std::move(question), retrieval, answer);
}

Result<memory::AdmittedHits> RealRetrievalBackend::retrieve(db::Connection& conn, std::string_view question) {
    return chat::memory_bridge::search_logged(conn, std::string(question));
}

Result<CitedAnswer> RealAnswerBackend::answer(std::string_view question, const std::vector<std::string>& lines) {
    auto got = TRY(inference::answer(std::string(question), lines));
    return CitedAnswer{std::move(got.text), std::move(got.cited_ids)};
}

// Only the text is passed on; run() asks for the model's identity separately.
Result<std::string> RealAnswerBackend::answer_general(std::string_view question) {
    return TRY(inference::answer_general(std::string(question))).text;
}

std::optional<inference::ModelIdentity> RealAnswerBackend::model_identity() {
    return inference::answering_model_identity();
}

json::Value to_json(const CitedAnswer& answer) {
    json::Value out = json::Value::object();
    out["text"] = answer.text;
    out["cited_ids"] = json::string_list_json(answer.cited_ids);
    return out;
}

namespace {

// An unknown model becomes JSON null, so the key is still there for the reader.
json::Value model_json(const std::optional<inference::ModelIdentity>& model) {
    if (!model) return nullptr;
    json::Value out = json::Value::object();
    out["name"] = model->name;
    out["sha256"] = model->sha256;
    return out;
}

json::Value cited_json(const CitedMemory& c) {
    json::Value out = json::Value::object();
    out["version_id"] = c.version_id;
    out["memory_id"] = c.memory_id;
    out["content"] = c.content;
    out["kind"] = c.kind;
    json::Value source = json::Value::object();
    // The kind inside source tells the reader which fields follow: recorded_at for "you", origin
    // and source_span for "document".
    if (auto* you = std::get_if<SourceYou>(&c.source)) {
        source["kind"] = "you";
        source["recorded_at"] = you->recorded_at;
    } else {
        const auto& doc = std::get<SourceDocument>(c.source);
        source["kind"] = "document";
        source["origin"] = doc.origin;
        source["source_span"] = doc.source_span;
    }
    out["source"] = std::move(source);
    out["corrected_at"] = c.corrected_at ? json::Value(*c.corrected_at) : json::Value(nullptr);
    return out;
}

}  // namespace

json::Value to_json(const AskAnswer& answer) {
    // Indexed by the numeric value of Kind, so the names must stand in the enum's order; a kind
    // added or moved there needs the same change here.
    static constexpr std::string_view kinds[] = {"cannot_act",        "commitment_question", "nothing_relevant",
                                                 "capacity_exceeded", "no_valid_citation",   "answered",
                                                 "general"};
    json::Value out = json::Value::object();
    out["kind"] = std::string(kinds[static_cast<std::size_t>(answer.kind)]);
    if (answer.kind == AskAnswer::Kind::answered) {
        out["text"] = answer.text;
        json::Value cited = json::Value::array();
        for (const auto& c : answer.cited) cited.push_back(cited_json(c));
        out["cited"] = std::move(cited);
        out["model"] = model_json(answer.model);
    } else if (answer.kind == AskAnswer::Kind::general) {
        out["text"] = answer.text;
        out["model"] = model_json(answer.model);
    }
    return out;
}

}  // namespace tolvar::ask
