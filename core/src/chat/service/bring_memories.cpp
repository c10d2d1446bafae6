/*
 * Turns a pasted text into a preview of candidate memories. A call checks the text and gives it a
 * fresh request id; the worker then screens the lines, joins the kept ones into one document and
 * prepares it. A new document is extracted and ingested, while a known one answers with its
 * pending candidates or is run again. If preparation rejects the joined text, the lines may be
 * stored one by one instead. The request id written into each document's origin is what later ties
 * candidates to their paste, so origins must be built and parsed alike.
 */
#include "chat/service/bring_memories.h"

#include <optional>
#include <variant>

#include <fmt/format.h>

#include "chat/bring_text.h"
#include "chat/sensitive.h"
#include "chat/service/one_shot.h"
#include "memory/candidates.h"
#include "memory/documents.h"
#include "memory/forget.h"
#include "memory/records.h"
#include "privacy/tier1.h"
#include "settings/store.h"
#include "startup/disk_space.h"
#include "utf8.h"

namespace tolvar::chat::service {

namespace {

using memory::brought_prefix;

bool blank_line(std::string_view line) { return utf8::trim(line).empty(); }

std::string joined_lines(const std::vector<std::string_view>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

memory::IngestRequest bring_request(std::string_view text, std::string origin, std::string_view model_id) {
    return memory::personal_text(text, std::move(origin), bring_extractor, model_id);
}

// What follows the app word and its space in a brought origin.
std::optional<std::string_view> request_part(std::string_view origin) {
    // The origin reads as prefix, app key, space, tail: with the key "app", "app r1-3" after the
    // prefix gives "r1-3". An origin without the prefix or the space gives nothing. The result is
    // a view into the argument, so the caller's string must outlive it.
    if (!origin.starts_with(brought_prefix)) return std::nullopt;
    origin.remove_prefix(brought_prefix.size());
    const auto space = origin.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    return origin.substr(space + 1);
}

Result<std::optional<std::string>> origin_tail(db::Connection& conn, std::string_view document_id) {
    auto origin = TRY(conn.query_value<std::string>("SELECT origin FROM source_document WHERE id = ?1", document_id));
    // An unknown document is an empty answer, not an error.
    if (!origin) return std::optional<std::string>{};
    auto tail = request_part(*origin);
    // The tail is copied because it points into the local origin string, which ends with this
    // call.
    return tail ? std::optional<std::string>(std::string(*tail)) : std::nullopt;
}

// Accepts the request id itself, or the id followed by a dash and digits, the form line_by_line
// writes. For request "r1", the tails "r1" and "r1-12" belong, while "r10", "r1-" and "r1-2b" do
// not.
bool belongs_to(std::string_view tail, std::string_view request) {
    if (!tail.starts_with(request)) return false;
    tail.remove_prefix(request.size());
    if (tail.empty()) return true;
    // The length check is needed because a lone dash would otherwise pass the digit loop, which
    // has nothing to look at.
    if (!tail.starts_with('-') || tail.size() < 2) return false;
    for (char c : tail.substr(1))
        if (c < '0' || c > '9') return false;
    return true;
}

// The pending candidates of a document of this request, oldest first.
Result<std::vector<ProposalView>> brought_proposals(db::Connection& conn, std::string_view document_id,
                                                    std::string_view request) {
    std::vector<ProposalView> out;
    auto origin = TRY(conn.query_value<std::string>("SELECT origin FROM source_document WHERE id = ?1", document_id));
    if (!origin) return out;
    auto tail = request_part(*origin);
    // A document from another request, or one whose origin is not a brought one, yields no views
    // instead of an error. Callers take the empty list as a sign to run the document again or to
    // acknowledge it.
    if (!tail || !belongs_to(*tail, request)) return out;
    auto stmt = TRY(conn.prepare(
        "SELECT id, proposed_content, kind FROM candidate WHERE source_document_id = ?1 AND state = 'pending' "
        "ORDER BY rowid"));
    TRY(stmt.bind_all(document_id));
    while (TRY(stmt.step())) {
        ProposalView view;
        view.candidate_id = stmt.text(0);
        view.user_message_id = std::string(request);
        view.content = stmt.text(1);
        // A kind text that cannot be parsed falls back to sourced_fact, so one odd row does not
        // fail the whole preview.
        view.kind = memory::kind_from_text(stmt.text(2)).value_or(MemoryKind::sourced_fact);
        view.sensitive = sensitive::classify(view.content).has_value();
        out.push_back(std::move(view));
    }
    // The preview's known matches (any relation) come from attach_known,
    // which reads the active memories once; the views carry no conflict.
    return out;
}

class BringRun {
public:
    // The service state, the preparer and the paths are kept by reference and must outlive the
    // run; only the request id is copied.
    BringRun(Inner& in, std::string_view request_id, memory::SourceApp app, const DocumentPreparer& prepare,
             const inference::DataPaths& paths)
        : in_(in), request_id_(request_id), app_(app), prepare_(prepare), paths_(paths) {}

    // request_part takes everything after the first space behind the prefix, so the app key must
    // not contain a space, or the request id would be read back wrongly.
    std::string whole_origin() const {
        return fmt::format("{}{} {}", brought_prefix, memory::key_of(app_), request_id_);
    }

    // A new document or a new run on one: read, ingested, its proposals.
    Result<std::vector<bring::BringProposal>> read_new(const memory::PreparedIngestion& doc,
                                                       const Result<inference::ExtractionOutput>& extracted) {
        TRY(ingest(doc, extracted));
        // The id is read back from the stored origin because a document that is run again can
        // belong to an earlier paste. Looking with this run's id would then match none of its
        // candidates.
        auto request = TRY(step<std::optional<std::string>>([&](db::Connection& c) { return origin_tail(c, doc.document_id); }));
        return proposals_or_acknowledge(doc.document_id, request.value_or(request_id_), true);
    }

    // A failed extraction is handed on as a Result and not unwrapped here, so ingest_document sees
    // the failure itself.
    Result<> ingest(const memory::PreparedIngestion& doc, const Result<inference::ExtractionOutput>& extracted) {
        auto done = step<std::monostate>([&](db::Connection& c) -> Result<std::monostate> {
            auto ingested = memory::ingest_document(c, doc, std::nullopt, extracted, true);
            // On failure the document's 'failed' extraction_run entry is deleted within the same
            // step. The outcome of that delete is ignored, so the caller gets the ingest error and
            // not a later one.
            if (!ingested) {
                (void)c.execute("DELETE FROM interrupted_operation WHERE operation_type = 'extraction_run' AND "
                                "entity_id = ?1 AND last_completed_step = 'failed'",
                                doc.document_id);
                return std::unexpected(ingested.error());
            }
            return std::monostate{};
        });
        if (!done) return std::unexpected(done.error());
        return {};
    }

    // Pending candidates are returned with their known matches. When there are none, the
    // document's review is acknowledged and the list is empty. must_acknowledge decides whether a
    // failed acknowledgement fails the call: read_new insists on it, while line_by_line does not,
    // so one line cannot cost the proposals of the others.
    Result<std::vector<bring::BringProposal>> proposals_or_acknowledge(std::string_view document_id,
                                                                       std::string_view request, bool must_acknowledge) {
        auto views = TRY(step<std::vector<ProposalView>>([&](db::Connection& c) { return brought_proposals(c, document_id, request); }));
        if (!views.empty())
            return step<std::vector<bring::BringProposal>>([&](db::Connection& c) { return bring::attach_known(c, views); });
        auto acknowledged = step<std::monostate>([&](db::Connection& c) -> Result<std::monostate> {
            TRY(memory::acknowledge_review(c, document_id));
            return std::monostate{};
        });
        if (!acknowledged && must_acknowledge) return std::unexpected(acknowledged.error());
        return std::vector<bring::BringProposal>{};
    }

    // Only prepares another extraction run on a stored document; the caller still has to extract
    // and ingest the result.
    Result<memory::PreparedIngestion> rerun(std::string_view document_id, const memory::IngestRequest& request) {
        return step<memory::PreparedIngestion>([&](db::Connection& c) {
            return memory::prepare_reextraction(c, paths_, document_id, request, memory::no_transcriber(), {});
        });
    }

    // One document per screened line, read by the list parser; line
    // documents left with nothing are forgotten at the end.
    Result<std::vector<bring::BringProposal>> line_by_line(const std::vector<std::string_view>& lines) {
        std::vector<bring::BringProposal> out;
        // The dash keeps line documents apart from the whole paste: belongs_to accepts "r1-2" for
        // "r1", and the cleanup by this prefix cannot match an origin that ends in plain "r1".
        const auto prefix = whole_origin() + "-";
        std::size_t n = 0;
        for (auto line : lines) {
            if (blank_line(line)) continue;
            // Counted before preparation, so a rejected line leaves a gap: if the second of three
            // lines is rejected, the origins end in -1 and -3.
            ++n;
            const auto request = bring_request(line, fmt::format("{}{}", prefix, n), "no-model");
            auto prepared = prepare_(request);
            if (!prepared) {
                // A line rejected by the secret scan is left out alone; any other preparation
                // error ends the whole run.
                if (prepared.error().is<errors::Tier1Rejected>()) continue;
                return std::unexpected(prepared.error());
            }
            std::optional<memory::PreparedIngestion> doc;
            if (auto* fresh = std::get_if<memory::PreparedIngestion>(&*prepared)) {
                doc.emplace(std::move(*fresh));
            } else {
                // The line is already stored. If that document belongs to this request and still
                // has pending candidates, they are answered without a new extraction; otherwise
                // the document is run again.
                const auto existing = std::get<memory::Duplicate>(*prepared).document_id;
                auto views = TRY(step<std::vector<ProposalView>>(
                    [&](db::Connection& c) { return brought_proposals(c, existing, request_id_); }));
                if (!views.empty()) {
                    auto known = TRY(step<std::vector<bring::BringProposal>>(
                        [&](db::Connection& c) { return bring::attach_known(c, views); }));
                    out.insert(out.end(), known.begin(), known.end());
                    continue;
                }
                doc.emplace(TRY(rerun(existing, request)));
            }
            // A line that fails to ingest is passed over, so the proposals gathered from the other
            // lines are kept.
            if (!ingest(*doc, bring::list_extraction(doc->document_text))) continue;
            auto found = TRY(proposals_or_acknowledge(doc->document_id, request_id_, false));
            out.insert(out.end(), found.begin(), found.end());
        }
        // Runs after the loop, when the candidates of the lines are in the store; earlier, a
        // document still waiting for its extraction would look empty.
        forget_empty_line_documents(prefix);
        return out;
    }

    // A document counts as empty when it has no pending or quarantined candidate and no active
    // memory that came from one of its candidates. The cleanup is best effort: a failed query or a
    // failed removal changes nothing in the preview.
    void forget_empty_line_documents(std::string_view prefix) {
        auto ids = step<std::vector<std::string>>([&](db::Connection& c) -> Result<std::vector<std::string>> {
            std::vector<std::string> found;
            auto stmt = TRY(c.prepare(
                "SELECT sd.id FROM source_document sd WHERE sd.origin LIKE ?1 AND NOT EXISTS (SELECT 1 FROM candidate c "
                "WHERE c.source_document_id = sd.id AND c.state IN ('pending', 'quarantined')) AND NOT EXISTS (SELECT 1 "
                "FROM candidate c JOIN memory_version mv ON mv.origin_kind = 'extraction' AND mv.origin_ref = c.id "
                "JOIN memory m ON m.id = mv.memory_id AND m.status = 'active' WHERE c.source_document_id = sd.id) "
                "ORDER BY sd.id"));
            TRY(stmt.bind_all(fmt::format("{}%", prefix)));
            while (TRY(stmt.step())) found.push_back(stmt.text(0));
            return found;
        });
        if (!ids) return;
        // The ids were collected first, so the query is finished before rows are removed.
        // memory::forget takes the database and not a connection, which is why it is called
        // outside the step.
        for (const auto& id : *ids) {
            (void)step<std::monostate>([&](db::Connection& c) -> Result<std::monostate> {
                TRY(memory::acknowledge_review(c, id));
                return std::monostate{};
            });
            (void)memory::forget(*in_.db, paths_, memory::EntityKind::source_document, id);
        }
    }

    template <class T, class F>
    Result<T> step(F&& f) {
        return run_step<T>(*in_.db, std::forward<F>(f));
    }

private:
    Inner& in_;
    std::string request_id_;
    memory::SourceApp app_;
    const DocumentPreparer& prepare_;
    const inference::DataPaths& paths_;
};

}  // namespace

// Lines are first marked by position, then taken out by text. The kept lines are views and not
// copies, so the pasted text has to outlive the result.
ScreenedPaste screen_paste(std::string_view text) {
    const auto lines = bring::paste_lines(text);
    std::vector<bool> refused(lines.size(), false);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find("-----BEGIN") != std::string_view::npos) {
            std::size_t j = i;
            while (j + 1 < lines.size() && lines[j].find("-----END") == std::string_view::npos) ++j;
            // With the lines a, BEGIN, x, END, b the search starts at index 1 and stops at 3, so 1
            // to 3 are refused. Moving i to j then lets the loop go on with b.
            for (std::size_t k = i; k <= j; ++k) refused[k] = true;
            i = j;
        } else if (!blank_line(lines[i]) && tier1::scan(lines[i])) {
            refused[i] = true;
        }
    }
    ScreenedPaste out;
    std::vector<std::string_view> non_blank;
    std::vector<std::string_view> refused_list;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (blank_line(lines[i])) continue;
        non_blank.push_back(lines[i]);
        if (refused[i]) refused_list.push_back(lines[i]);
    }
    // Blank lines inside a key block are marked but not counted, since only non-blank lines reach
    // refused_list.
    out.refused = static_cast<std::uint32_t>(refused_list.size());
    std::vector<bool> removed(non_blank.size(), false);
    // Matching by text can move a line but not change how many copies remain. With x, BEGIN, x,
    // END the refused x takes out the first x, and the one from inside the block is kept in its
    // place.
    for (auto line : refused_list)
        for (std::size_t i = 0; i < non_blank.size(); ++i)
            if (!removed[i] && non_blank[i] == line) {
                removed[i] = true;
                break;
            }
    for (std::size_t i = 0; i < non_blank.size(); ++i)
        if (!removed[i]) out.kept.push_back(non_blank[i]);
    return out;
}

// The returned function holds the service state by reference and must not be called after that
// state is gone.
DocumentPreparer store_preparer(Inner& in) {
    return [&in](const memory::IngestRequest& request) -> Result<memory::Prepared> {
        if (!in.capture) return std::unexpected(CoreError::storage("memory proposals need the data folder"));
        startup::disk_space::RealSpaceProbe space;
        return memory::prepare_ingestion_shared(*in.db, in.capture->paths(), request, space, memory::no_transcriber(),
                                                {}, {});
    };
}

Result<bring::BringPreview> bring_memories_worker(Inner& in, std::string_view request_id, std::string_view text,
                                                  memory::SourceApp app, const DocumentPreparer& prepare) {
    if (!in.capture) return std::unexpected(CoreError::storage("memory proposals need the data folder"));
    bring::BringPreview preview;
    preview.conversation = bring::looks_like_conversation(text);

    // Conversation mode: the engine stays loaded until the worker returns.
    std::unique_ptr<engine::GateHold> hold;
    // Declared after the hold, so it is destroyed first and the engine is still held while the
    // one-shot goes away. It also serves as the mode switch: extract uses the list parser when it
    // is empty.
    std::optional<OneShot> shot;
    std::string model_id = "no-model";
    if (preview.conversation) {
        // A conversation cannot fall back to the list parser, so a missing engine, a failed start
        // or a failed one-shot all end in ModelUnavailable before anything is stored.
        if (!in.engine) return std::unexpected(CoreError(errors::ModelUnavailable{}));
        // Taken before the engine is looked at, so the model found ready is already covered by the
        // hold.
        hold = in.engine->hold();
        auto ready = in.engine->peek();
        if (!ready) {
            auto made = in.engine->ensure_ready(std::nullopt);
            if (!made) return std::unexpected(CoreError(errors::ModelUnavailable{}));
            ready = std::move(*made);
        }
        auto local = OneShot::on_local_with_helper_token(in, ready->model, inference::extraction_json_schema(), 400);
        if (!local) return std::unexpected(CoreError(errors::ModelUnavailable{}));
        shot.emplace(std::move(*local));
        model_id = ready->model;
    } else {
        preview.skipped_lines = bring::long_lines(text);
    }

    const auto screened = screen_paste(text);
    preview.refused_lines = screened.refused;
    preview.memory_in_chats = TRY(run_step<settings::PrivacySettings>(
        *in.db, [](db::Connection& c) { return settings::SettingsStore(c).privacy(); })).memory_in_chats;
    // When every line was refused or blank, the preview still carries the counts and the privacy
    // setting, but no document is created.
    if (screened.kept.empty()) return preview;

    BringRun run(in, request_id, app, prepare, in.capture->paths());
    const std::string screened_text = joined_lines(screened.kept);
    const auto request = bring_request(screened_text, run.whole_origin(), model_id);

    // The list parser reads the text in one go. A conversation is cut into windows, and each
    // window is sent to the model through the one-shot.
    const auto extract = [&](const memory::PreparedIngestion& doc) -> Result<inference::ExtractionOutput> {
        if (!shot) return bring::list_extraction(doc.document_text);
        const inference::ModelRunner runner = [&](std::string_view system, std::string_view user) {
            return shot->complete(system, user);
        };
        return bring::extract_in_chunks(doc.document_text, bring::conversation_window,
                                        [&](std::string_view window) { return inference::extract_with(window, runner); });
    };

    auto prepared = prepare(request);
    if (!prepared) {
        if (!prepared.error().is<errors::Tier1Rejected>()) return std::unexpected(prepared.error());
        const bool line_flagged = std::ranges::any_of(
            screened.kept, [](std::string_view line) { return tier1::scan(line).has_value(); });
        // A hit in the joined text that no single line shows must span lines. Storing those lines
        // separately would put its pieces into the store, so the preview returns without
        // proposals. In the other cases each line is tried alone.
        if (!line_flagged && tier1::scan(screened_text)) return preview;
        preview.proposals = TRY(run.line_by_line(screened.kept));
        return preview;
    }

    if (auto* fresh = std::get_if<memory::PreparedIngestion>(&*prepared)) {
        // The extraction is an argument, so it is finished before read_new opens its first
        // database step, and a slow model does not run inside one.
        preview.proposals = TRY(run.read_new(*fresh, extract(*fresh)));
        return preview;
    }
    const auto existing = std::get<memory::Duplicate>(*prepared).document_id;
    // The stored document may come from an earlier paste. If it was stored under "r1" and this
    // call is "r2", only "r1" finds its candidates. Without a brought origin the current id is
    // used, finds nothing, and the document is run again.
    auto tail = TRY(run.step<std::optional<std::string>>([&](db::Connection& c) { return origin_tail(c, existing); }));
    auto views = TRY(run.step<std::vector<ProposalView>>(
        [&](db::Connection& c) { return brought_proposals(c, existing, tail.value_or(std::string(request_id))); }));
    if (!views.empty()) {
        preview.proposals = TRY(run.step<std::vector<bring::BringProposal>>(
            [&](db::Connection& c) { return bring::attach_known(c, views); }));
        return preview;
    }
    // None of the document's candidates is pending any more, so the same text gets a new run on
    // the same document.
    auto again = TRY(run.rerun(existing, request));
    preview.proposals = TRY(run.read_new(again, extract(again)));
    return preview;
}

Result<bring::BringPreview> ChatService::bring_memories(std::string_view text, memory::SourceApp app) {
    if (utf8::trim(text).empty()) return std::unexpected(CoreError(errors::EmptyContent{}));
    // The limit counts characters, not bytes, and is inclusive: 20000 pass and 20001 are TooLong,
    // whatever their size in UTF-8.
    const auto chars = utf8::char_count(text);
    if (chars > bring_max_chars) return std::unexpected(CoreError(errors::TooLong{bring_max_chars, chars}));
    const auto request_id = next_request_id();
    return bring_memories_worker(*inner_, request_id, text, app, store_preparer(*inner_));
}

}  // namespace tolvar::chat::service
