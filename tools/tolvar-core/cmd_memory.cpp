// memory …: the memory core from a shell — remember, correct, keep an
// edited wording, undo, history, detail, going private, the profile, the
// logged search, and documents into candidates with their review —
// printing the records the memory commands answer (an error prints its JSON
// and exits 1).
#include <algorithm>
#include <charconv>
#include <limits>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>

#include "chat/bring.h"
#include "regular_file.h"
#include "chat/service/bring_memories.h"
#include "chat/service/worker.h"
#include "providers/local.h"
#include "command.h"
#include "memory/by_source.h"
#include "memory/candidates.h"
#include "memory/chunking.h"
#include "memory/corrections.h"
#include "memory/export/folder.h"
#include "memory/markdown_export.h"
#include "memory/forget.h"
#include "memory/forget_preview.h"
#include "memory/home.h"
#include "memory/import_run.h"
#include "ocr/ocr.h"
#include "memory/import_staging.h"
#include "memory/ingest.h"
#include "memory/ledger_events.h"
#include "memory/profile.h"
#include "memory/provenance.h"
#include "memory/records.h"
#include "memory/remember.h"
#include "memory/retrieval.h"
#include "memory/usage.h"
#include "memory/use_in_answers.h"
#include "options.h"
#include "providers/local.h"
#include "host_for_tool.h"
#include "store_for_tool.h"
#include "gated_for_tool.h"
#include "speech/service.h"
#include "webhook/service.h"

namespace tolvar::tool {
namespace cmd_memory {

namespace {

using namespace memory;

// The webhooks of the folder's store, told as the app tells them: the
// service is installed for the one command, and the tool waits (bounded by
// the deliveries' own limits) until the "webhook-fire" thread let it go.
std::weak_ptr<webhook::WebhookService> install_webhooks(const db::SharedChatDb& db, const Parsed& p) {
    // Without --answer the decision is deny. A word that cannot be read, or the edit decision,
    // becomes deny as well, so the gate gets no decision it would need further input for.
    auto decision = network::decision_from_json(json::Value(p.option("answer").value_or("deny")));
    auto gated = gated_for_tool(db, decision && *decision != network::ConsentDecision::edit
                                        ? *decision
                                        : network::ConsentDecision::deny,
                                "memory");
    auto service = std::make_shared<webhook::WebhookService>(db, gated.transport, gated.service->gate());
    // From here the installed reference keeps the service alive. The caller gets just a weak one,
    // so that its expiry can show when the last delivery has let go.
    webhook::install(service);
    return service;
}

// Call this after the write that may fire a webhook, whether it succeeded or not. Dropping the
// installed reference leaves those held by running deliveries, and the weak pointer expires when
// the last is gone.
void wait_for_webhooks(std::weak_ptr<webhook::WebhookService> service) {
    webhook::install(nullptr);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45);
    // Polls every 5 ms and gives up after 45 seconds without reporting an error, so a stuck
    // delivery cannot hold the tool for ever.
    while (!service.expired() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Falls back to preference when --kind is absent, so a caller for whom "no kind" means something
// else must test the option first, as filter_arg does.
Result<MemoryKind> kind_arg(const Parsed& p) {
    auto text = p.option("kind").value_or("preference");
    auto kind = kind_from_text(text);
    if (!kind) return std::unexpected(CoreError::storage("unknown memory kind " + text));
    return *kind;
}

// Keeps the order of the given versions; an empty history becomes an empty array.
json::Value versions_json(const std::vector<MemoryVersion>& versions) {
    json::Value out = json::Value::array();
    for (const auto& v : versions) out.push_back(to_json(v));
    return out;
}

// ---- documents into candidates ----

Result<std::vector<std::uint8_t>> file_bytes(const std::string& path) {
    auto read = read_named_file(path);
    // Turns the reader's plain message into the typed error that the rest of the ingestion uses,
    // so it can be passed on with TRY.
    if (!read) return std::unexpected(CoreError(errors::DocumentReadFailed{read.error()}));
    return std::vector<std::uint8_t>(read->begin(), read->end());
}

// Compares the word with the name of each listed format, plain_text being the default. A new
// format has to be added to this list too, or its word is refused as unknown.
Result<IngestFormat> format_arg(const Parsed& p) {
    const auto word = p.option("format").value_or("plain_text");
    for (auto f : {IngestFormat::plain_text, IngestFormat::markdown, IngestFormat::pdf_text_layer, IngestFormat::docx,
                   IngestFormat::audio})
        if (format_word(f) == word) return f;
    return std::unexpected(CoreError(errors::DocumentReadFailed{"unknown format " + word}));
}

// A scripted extractor's answer: {"candidates":[{"proposed_content",
// "source_span"}…],"discarded_count":N}, spans in the extraction text.
Result<inference::ExtractionOutput> scripted_output(const std::string& path) {
    auto bytes = TRY(file_bytes(path));
    auto value = json::parse(std::string(bytes.begin(), bytes.end()));
    // One message for every defect of shape. The script is taken whole or not at all: a single
    // candidate without its two strings rejects the file.
    auto bad = [&] { return std::unexpected(CoreError(errors::DocumentReadFailed{"not a scripted extraction: " + path})); };
    // The order of the tests matters: the value may be looked into only once parsing has
    // succeeded, and the key only once it is known to be an object that has it.
    if (!value || !value->is_object() || !value->contains("candidates") || !(*value)["candidates"].is_array()) return bad();
    inference::ExtractionOutput out;
    for (const auto& c : (*value)["candidates"]) {
        if (!c.is_object() || !c.contains("proposed_content") || !c["proposed_content"].is_string() ||
            !c.contains("source_span") || !c["source_span"].is_string())
            return bad();
        out.candidates.push_back({c["proposed_content"].get<std::string>(), c["source_span"].get<std::string>()});
    }
    if (value->contains("discarded_count")) {
        // A negative or fractional count is refused instead of being converted. When the field is
        // absent the count keeps the default of the output type.
        if (!(*value)["discarded_count"].is_number_unsigned()) return bad();
        out.discarded_count = (*value)["discarded_count"].get<std::uint32_t>();
    }
    return out;
}

using EngineArg = std::optional<std::pair<std::uint16_t, std::string>>;

// "--engine PORT KEY" taken out of the arguments before the rest are parsed;
// false when it is there but malformed.
bool take_engine(Args& args, EngineArg& reached) {
    auto at = std::find(args.begin(), args.end(), "--engine");
    if (at == args.end()) return true;
    // The flag needs two words after it. With "--engine 8080" at the end the distance is 2, so the
    // option is malformed.
    if (args.end() - at < 3) return false;
    try {
        const unsigned long port = std::stoul(*(at + 1));
        // Tested while the number is still wide: after the cast to 16 bits 65536 would have become
        // 0 and 65537 would have passed as port 1.
        if (port == 0 || port > 65535) return false;
        reached = std::pair{static_cast<std::uint16_t>(port), *(at + 2)};
    } catch (...) {
        return false;
    }
    // Done last, because it invalidates the iterator the values were read through. "FILE --engine
    // 8080 K --format docx" becomes "FILE --format docx", which the option parser can read as
    // usual.
    args.erase(at, at + 3);
    return true;
}

// With a script, its answer; with an engine, the model over the extraction
// text in windows, as the app reads a document.
int ingest(const std::string& dir, const std::string& file, const Parsed& p, const EngineArg& reached) {
    auto scripted = p.option("scripted");
    // Exactly one source of candidates is allowed: equal flags mean that both were given or
    // neither, and either case is a usage error.
    if (scripted.has_value() == reached.has_value()) return usage_error("memory");
    return with_store(dir, [&](db::Connection& conn) -> Result<json::Value> {
        IngestRequest request;
        request.file_bytes = TRY(file_bytes(file));
        request.format = TRY(format_arg(p));
        // Without --origin the file's name stands in, stripped of its directories:
        // "/data/in/notes.md" gives "notes.md".
        request.origin = p.option("origin").value_or(std::filesystem::path(file).filename().string());
        request.sensitivity = "personal";
        request.corpus_class = "personal";
        request.extractor_version = "t13-inference-1";
        // Stored with the request and, in the engine case, also the name under which the runner
        // below asks for the model.
        request.model_id = reached ? "local" : "scripted";
        std::optional<inference::ExtractionOutput> script;
        // Read ahead of the preparation, so a malformed script ends the command before the
        // document has been worked on.
        if (scripted) script = TRY(scripted_output(*scripted));
        auto paths = inference::DataPaths::under(dir);
        // Replaces the default database path with the one the tool uses for this folder, so the
        // paths agree with the connection opened by with_store.
        paths.db = store_in(dir);
        startup::disk_space::RealSpaceProbe space;
        // The reader is moved into the closure, which owns it from then on; the closure only fits
        // its signature to the one ingestion expects.
        OcrReader pages = [reader = ocr::page_reader(dir)](std::span<const std::uint8_t> pdf,
                                                           const pdf_text::PageProgress& progress,
                                                           pdf_text::Deadline deadline) {
            return pdf_text::read_pages(reader, pdf, progress, {}, deadline);
        };
        // Recordings are transcribed with the Whisper model active in that data folder.
        auto speech = std::make_shared<speech::SpeechService>(
            speech::production_parts(std::make_shared<speech::model_store::SpeechModels>(dir), {}));
        // Holds a shared reference, so the speech service stays alive for as long as the
        // transcriber may be called.
        AudioTranscriber transcriber = [speech](std::span<const std::uint8_t> audio) {
            return speech->transcribe_audio_bytes(audio);
        };
        // Ingestion runs in two phases. Preparing finds duplicates and extracts the text, so a
        // document already known is answered here without asking a script or model for candidates.
        auto prepared = TRY(prepare_ingestion(conn, paths, request, space, transcriber, pages, {}));
        if (auto* duplicate = std::get_if<Duplicate>(&prepared)) return to_json(IngestOutcome(*duplicate));
        // std::get throws if the variant holds another alternative, which is why the duplicate has
        // to return first.
        auto& ready = std::get<PreparedIngestion>(prepared);
        // The script's answer covers the document as a whole and is not split into windows; it
        // enters through the same call as a model's answer, so both are stored alike.
        if (script) return to_json(IngestOutcome(TRY(ingest_document(conn, ready, std::nullopt, *script, true))));
        auto provider = std::make_shared<providers::ClientProvider>(
            engine::LlamaClient(engine::EngineEndpoint{reached->second, std::nullopt, reached->first}));
        auto runner = inference::engine_extraction_runner(provider, request.model_id, 2048, {});
        // Each window of the extracted text goes to the model by itself and the results come back
        // as one output. The stop callback always answers false, so the run cannot be cancelled
        // from here, and progress reports are dropped.
        auto extracted = chunking::extract_in_chunks(
            ready.extraction.text, [&](std::string_view window) { return inference::extract_with(window, runner); },
            [] { return false; }, [](const IngestProgress&) {});
        return to_json(IngestOutcome(TRY(ingest_document(conn, ready, std::nullopt, extracted, true))));
    });
}

// The one engine the tool was pointed at, always ready under the name "local".
class ReachedEngine final : public engine::EngineGate {
public:
    // Fills in the one ready record that the gate will hand out for its whole life; nothing is
    // started or contacted here.
    explicit ReachedEngine(engine::EngineEndpoint endpoint) : ready_{"local", std::move(endpoint), nullptr, 0, false} {}
    // Ignores which model was asked for and returns the fixed record, so a caller is told "local"
    // even if it named another.
    Result<engine::ReadyEngine> ensure_ready(const std::optional<std::string>&) override { return ready_; }
    std::optional<engine::ReadyEngine> peek() override { return ready_; }
    // This and the load time below are unknown for an engine the tool did not start, so both
    // answer with no value.
    std::optional<std::uint32_t> planned_ctx() override { return std::nullopt; }
    std::optional<std::uint64_t> take_last_load_ms() override { return std::nullopt; }
    // The three slot calls do nothing: no conversation state is saved or restored for this engine.
    void restore_slot(std::string_view, std::string_view) override {}
    void save_slot(std::string_view, std::string_view) override {}
    void clear_slot_for_thread(std::string_view) override {}
    // Hands out a plain hold that is tied to nothing here, as this gate has no engine of its own
    // to keep loaded.
    std::unique_ptr<engine::GateHold> hold() override { return std::make_unique<engine::GateHold>(); }

private:
    // Set in the constructor and only read afterwards, which is why the readers above need no
    // lock.
    engine::ReadyEngine ready_;
};

// A paste brought as the app brings it; a conversation needs --engine.
int bring(const std::string& dir, const std::string& file, const Parsed& p, const EngineArg& reached) {
    // The source is settled before the file is read or the store opened, so an unknown word ends
    // as a usage error with nothing touched.
    auto app = parse_source_app(p.option("source").value_or(""));
    if (!app) return usage_error("memory");
    auto bytes = file_bytes(file);
    if (!bytes) return print_error(bytes.error());
    auto store = open_shared_store(dir);
    if (!store) return print_error(store.error());
    // Stays null, and the registry below stays empty, when no engine was named; the chat service
    // then works without a model.
    std::shared_ptr<engine::EngineGate> gate;
    auto registry = std::make_shared<providers::ProviderRegistry>();
    if (reached) {
        // One endpoint feeds both the gate and the provider, so readiness and requests refer to
        // the same port and key.
        engine::EngineEndpoint endpoint{reached->second, std::nullopt, reached->first};
        gate = std::make_shared<ReachedEngine>(endpoint);
        registry->register_provider(std::make_shared<providers::ClientProvider>(engine::LlamaClient(endpoint)));
    }
    const auto paths = chat::service::ChatPaths::under(dir);
    chat::service::ChatService service(*store, gate, registry, std::make_shared<chat::Attachments>(paths.attachments, dir),
                                       paths, std::nullopt, std::make_shared<chat::service::LocalReplyWorker>());
    const std::string text(bytes->begin(), bytes->end());
    // The preview is printed as the service returns it; deciding what to keep is a separate step,
    // done with keep-brought.
    auto preview = service.bring_memories(text, *app);
    if (!preview) return print_error(preview.error());
    print(chat::bring::to_json(*preview));
    return 0;
}

// Another assistant's chat export, staged in the app's chunks and run as
// the app runs it: with a script its answer for every window, else the
// folder's qualified model. Prints the outcome and the final progress.
int import_export(const std::string& dir, const std::string& file, const Parsed& p) {
    auto store = open_shared_store(dir);
    if (!store) return print_error(store.error());
    auto paths = inference::DataPaths::under(dir);
    paths.db = store_in(dir);
    // The process id keeps the staging data of two runs at the same time apart. The same id names
    // the import job further down.
    const std::string id = fmt::format("tool-{}", ::getpid());
    // Opened once as a regular file and read in pieces: a FIFO at the name is refused, not waited on.
    auto opened = open_regular_file(file);
    if (!opened)
        return print_error(CoreError(errors::DocumentReadFailed{"cannot open " + file + ": " + describe(opened.error())}));
    RegularFileStream in(std::move(*opened));
    // One buffer of 1 MiB (1,048,576 bytes), filled again for each chunk; the view handed on
    // covers just the bytes read in this round.
    std::string chunk(std::size_t{1} << 20, '\0');
    for (std::uint64_t index = 0;; ++index) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        // An empty first read is still appended, so that an empty file also leaves something to
        // claim. Later an empty read means the file ended on a chunk border: 2 MiB gives two full
        // chunks and a third read of 0 that stops here.
        if (got == 0 && index > 0) break;
        auto staged = import_staging::append_chunk(paths, id, index, std::string_view(chunk.data(), got));
        if (!staged) return print_error(staged.error());
        // A short read is the end of the file: 2.5 MiB gives two full chunks, then half a one, and
        // stops without reading again.
        if (got < chunk.size()) break;
    }
    // Claimed once every chunk is in. The claimed file is moved into the run below, which owns it
    // from then on.
    auto staged = import_staging::StagingFile::claim(paths, id);
    if (!staged) return print_error(staged.error());

    std::optional<inference::ExtractionOutput> script;
    if (auto scripted = p.option("scripted")) {
        auto read = scripted_output(*scripted);
        if (!read) return print_error(read.error());
        script = std::move(*read);
    }
    // Declared outside the block so that the attached host outlives it; the model is needed until
    // the import run has returned.
    std::optional<AttachedHost> attached;
    std::string model_id = "scripted";
    if (!script) {
        attached.emplace(dir, *store);
        // Asked after the host is attached, and an import with no answering model stops here
        // before a job is installed.
        auto identity = inference::answering_model_identity();
        if (!identity) return print_error(CoreError(errors::ModelUnavailable{}));
        // Ties the imported records to the exact model file: name "m" with hash "ab12" gives
        // "m@sha256:ab12". With a script the id stays "scripted".
        model_id = fmt::format("{}@sha256:{}", identity->name, identity->sha256);
    }
    // The job is kept in a variable because it is used twice: by the run, and afterwards for the
    // final progress.
    auto job = import_run::install_job(id);
    if (!job) return print_error(job.error());
    const import_run::ImportRequest request{p.option("source").value_or(std::filesystem::path(file).filename().string()),
                                            model_id};
    auto outcome = import_run::run_import(
        **store, paths, std::move(*staged), **job, request,
        [&](std::string_view window, const providers::CancelPair& stop) -> Result<inference::ExtractionOutput> {
            if (script) return *script;
            // Passes the job's stop signal on to the model call, so a long window can be
            // interrupted. The scripted answer returns at once and has no use for it.
            return inference::extract_stoppable(window, stop);
        });
    json::Value out = json::Value::object();
    out["outcome"] = outcome ? to_json(*outcome) : json::Value(nullptr);
    // Read after the run has returned, so these are the final figures and not a snapshot from the
    // middle.
    out["status"] = import_run::to_json((*job)->progress());
    if (!outcome) return print_error(outcome.error());
    print(out);
    return 0;
}

// Handles the steps that follow an ingestion. The number of positional words is checked here and
// not in run(), so a known word with a wrong count reaches the usage error at the end.
int review(const std::string& sub, const std::string& dir, const Parsed& p) {
    const auto& pos = p.positional;
    if (sub == "candidates" && pos.size() == 1)
        return with_store(dir, [&](db::Connection& conn) -> Result<json::Value> {
            return to_json(TRY(candidates_for(conn, pos[0])));
        });
    if (sub == "decide" && pos.size() == 2)
        return with_store(dir, [&](db::Connection& conn) -> Result<json::Value> {
            // The word is wrapped as a JSON string to go through the same reader that takes the
            // decision as JSON; a word it does not know becomes an error and the candidate is not
            // decided.
            auto decision = read_candidate_decision(json::Value(pos[1]));
            if (!decision) return std::unexpected(CoreError::storage(decision.error().text()));
            // Three states: no option passes no wish on, "on" passes true, and another word passes
            // false.
            std::optional<bool> use;
            if (auto u = p.option("use-in-answers")) use = *u == "on";
            auto outcome = TRY(decide_candidate(conn, pos[0], *decision, p.option("edited"), use));
            json::Value out = json::Value::object();
            // Which ids are present depends on the decision, so an id that was not produced is
            // printed as null and the four fields are there in each case.
            out["versionId"] = json::or_null(outcome.version_id);
            out["memoryId"] = json::or_null(outcome.memory_id);
            out["existingMemoryId"] = json::or_null(outcome.existing_memory_id);
            out["replaced"] = outcome.replaced;
            return out;
        });
    if (sub == "release" && pos.size() == 1)
        return with_store(dir, [&](db::Connection& conn) -> Result<json::Value> {
            json::Value out = json::Value::object();
            out["candidateId"] = TRY(release_candidate(conn, pos[0]));
            return out;
        });
    if (sub == "keep-brought" && pos.size() == 2)
        return with_store(dir, [&](db::Connection& conn) -> Result<json::Value> {
            json::Value out = json::Value::object();
            // The flag is passed negated: without --any-origin the call gets true, with it false.
            // The edited wording and the end time are handed on as absent when not given.
            out["versionId"] = json::or_null(TRY(keep_brought_memory(conn, pos[0], pos[1], p.option("edited"),
                                                                     !p.options.contains("any-origin"),
                                                                     p.option("ended-at"))));
            return out;
        });
    return usage_error("memory");
}

// The screens' reads: the home's five opening calls, a list page, the facet
// counts, a ledger page, a memory's usage and a proposed text's match.
std::optional<std::int64_t> number_option(const Parsed& p, std::string_view name) {
    // The whole word has to be a number. "30x" gives no value, just like a missing option, so
    // callers fall back to their default instead of reporting an error.
    auto text = p.option(std::string(name));
    if (!text) return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return value;
}

Result<home::MemoryFilter> filter_arg(const Parsed& p) {
    home::MemoryFilter filter;
    filter.query = p.option("query");
    // kind_arg would answer preference for a missing option, and the list would then silently show
    // preferences alone. It is therefore asked only when --kind was given.
    if (p.option("kind")) filter.kind = TRY(kind_arg(p));
    return filter;
}

int screen_read(const std::string& sub, const std::string& dir, const Parsed& p) {
    const auto& pos = p.positional;
    // Clamped before the cast so that the number cannot wrap: -5 becomes 0 and 5000000000 becomes
    // 4294967295. Without a readable --limit it is 30.
    const auto limit = static_cast<std::uint32_t>(std::clamp<std::int64_t>(number_option(p, "limit").value_or(30), 0,
                                                                           std::numeric_limits<std::uint32_t>::max()));
    if (sub == "home" && pos.empty())
        return with_store(dir, [&](db::Connection& conn) -> Result<json::Value> {
            // The reads share one connection, and the first that fails ends the command with its
            // error, so a partly filled home is not printed.
            return json::Value{{"overview", home::to_json(TRY(home::overview(conn)))},
                               {"documents", home::to_json(TRY(home::documents(conn)))},
                               {"review", home::to_json(TRY(home::review_list(conn)))}};
        });
    if (sub == "list" && pos.empty())
        return with_store(dir, [&](db::Connection& conn) -> Result<json::Value> {
            // The two "before" options together mark where the page starts; when absent they are
            // passed on empty. The filter is built first, so an unknown kind is refused before the
            // list is read.
            return home::to_json(TRY(home::list_filtered(conn, TRY(filter_arg(p)), number_option(p, "before"),
                                                         p.option("before-id"), limit)));
        });
    if (sub == "counts" && pos.empty())
        return with_store(dir, [&](db::Connection& conn) -> Result<json::Value> {
            return home::to_json(TRY(home::filter_counts(conn, TRY(filter_arg(p)))));
        });
    if (sub == "ledger" && pos.empty())
        return with_store(dir, [&](db::Connection& conn) -> Result<json::Value> {
            std::optional<ledger_events::LedgerFilter> filter;
            // An unknown filter word is an error here, unlike an unreadable number, which is
            // treated as absent. Without the option no filter is passed.
            if (auto f = p.option("filter")) {
                auto read = ledger_events::read_ledger_filter(json::Value(*f));
                if (!read) return std::unexpected(CoreError::storage("unknown ledger filter " + *f));
                filter = *read;
            }
            return ledger_events::to_json(TRY(ledger_events::ledger_events(conn, filter, number_option(p, "before"),
                                                                           p.option("before-id"), limit)));
        });
    if (sub == "usage" && pos.size() == 1)
        return with_store(dir, [&](db::Connection& conn) -> Result<json::Value> {
            return usage::to_json(TRY(usage::usage(conn, pos[0])));
        });
    if (sub == "conflict" && pos.size() == 1)
        return with_store(dir, [&](db::Connection& conn) -> Result<json::Value> {
            auto match = TRY(chat::bring::known_match(conn, pos[0]));
            // Having no match is a normal answer, printed as null, and not an error.
            if (!match) return json::Value(nullptr);
            return chat::bring::to_json(*match);
        });
    return usage_error("memory");
}

// Splits the command line once and hands it to the handler for the subcommand. A branch is taken
// only if the number of positional words fits as well, so what matches none ends at the usage
// error below.
int run(const Args& args) {
    if (args.size() < 2) return usage_error("memory");
    const std::string& sub = args[0];
    const std::string& dir = args[1];
    Args rest(args.begin() + 2, args.end());
    EngineArg reached;
    // Must run before the option parser, because this option takes two values. It is tried just
    // for the two subcommands that can use an engine.
    if ((sub == "ingest" || sub == "bring") && !take_engine(rest, reached)) return usage_error("memory");
    auto p = parse_args(rest, {"markdown"});
    const auto& pos = p.positional;
    auto need = [&](std::size_t n) { return pos.size() == n; };
    const auto request = request_of(p);

    if (sub == "ingest" && need(1)) return ingest(dir, pos[0], p, reached);
    if (sub == "import" && need(1)) return import_export(dir, pos[0], p);
    if (sub == "bring" && need(1)) return bring(dir, pos[0], p, reached);
    // No count is tested for these two groups, since review() and screen_read() check their
    // positional words themselves.
    if (sub == "candidates" || sub == "decide" || sub == "release" || sub == "keep-brought") return review(sub, dir, p);
    if (sub == "home" || sub == "list" || sub == "counts" || sub == "ledger" || sub == "usage" || sub == "conflict")
        return screen_read(sub, dir, p);

    if (sub == "remember" && need(1)) {
        auto db = open_shared_store(dir);
        if (!db) return print_error(db.error());
        // Installed before the write, so that the event raised by remembering finds a service to
        // deliver it. The store is opened here as a shared one because the service and the write
        // both use it.
        auto hooks = install_webhooks(*db, p);
        auto saved = (*db)->with_conn_mut([&](db::Connection& conn) -> Result<json::Value> {
            json::Value out = json::Value::object();
            out["memoryId"] = TRY(remember(conn, pos[0], TRY(kind_arg(p)), request));
            return out;
        });
        // Comes before the result is looked at, so the service is uninstalled and its deliveries
        // are awaited after a failed write too.
        wait_for_webhooks(std::move(hooks));
        if (!saved) return print_error(saved.error());
        print(*saved);
        return 0;
    }
    // Typed facts for the benches in one transaction: typing them one at a
    // time costs each a duplicate check and a profile rebuild over all the
    // others, which grows past minutes at ten thousand.
    if (sub == "seed" && need(1))
        return with_store(dir, [&](db::Connection& conn) -> Result<json::Value> {
            std::uint64_t count = 0;
            const std::string& text = pos[0];
            auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
            // The whole word must be a number in range; "12x" is refused because parsing stops
            // before its end. The test stands ahead of the write, so a bad count inserts nothing.
            if (error != std::errc() || end != text.data() + text.size() || count == 0 || count > 100'000)
                return std::unexpected(CoreError::invalid_setting("arguments", "seed DIR N (N from 1 to 100000)"));
            // A failing insert returns out of the callback, so the rebuild is skipped. The profile
            // is rebuilt once, after the last insert and inside the same write, so it already
            // covers the seeded facts.
            TRY(governed_write(conn, {}, [&](db::Connection& c) -> Result<> {
                for (std::uint64_t i = 0; i < count; ++i)
                    TRY(insert_typed_memory(c, fmt::format("Seeded memory number {}", i), MemoryKind::assertion));
                return profile::rebuild(c);
            }));
            json::Value out = json::Value::object();
            out["seeded"] = static_cast<std::int64_t>(count);
            return out;
        });
    if (sub == "correct" && need(2))
        return with_store(dir, [&](db::Connection& conn) -> Result<json::Value> {
            auto reason = p.option("reason");
            // The view points into the string held by "reason", which therefore has to stay in
            // scope until the call has returned.
            std::optional<std::string_view> reason_view;
            if (reason) reason_view = *reason;
            json::Value out = json::Value::object();
            // Without --kind the corrected version is passed on as a preference, whatever kind the
            // memory had before, because kind_arg supplies that default.
            out["versionId"] = TRY(correct(conn, pos[0], pos[1], TRY(kind_arg(p)), "", reason_view, request));
            return out;
        });
    if (sub == "keep" && need(2))
        return with_store(dir, [&](db::Connection& conn) -> Result<json::Value> {
            return to_json(TRY(keep_edited_version(conn, pos[0], pos[1], request)));
        });
    if (sub == "undo" && need(1))
        return with_store(dir, [&](db::Connection& conn) -> Result<json::Value> {
            json::Value out = json::Value::object();
            out["memoryId"] = TRY(undo_replacement(conn, pos[0]));
            return out;
        });
    if (sub == "history" && need(1))
        return with_store(dir, [&](db::Connection& conn) -> Result<json::Value> {
            return versions_json(TRY(history(conn, pos[0])));
        });
    if (sub == "detail" && need(1))
        return with_store(dir, [&](db::Connection& conn) -> Result<json::Value> {
            return to_json(TRY(open_detail(conn, pos[0])));
        });
    // The word is part of the match, so a misspelt "on" ends as a usage error instead of being
    // taken for "off" and opening the memory to answers.
    if (sub == "private" && need(2) && (pos[1] == "on" || pos[1] == "off"))
        return with_store(dir, [&](db::Connection& conn) -> Result<json::Value> {
            // "on" makes the memory private: it is no longer used in answers.
            return to_json(TRY(set_use_in_answers(conn, pos[0], pos[1] == "off")));
        });
    if (sub == "profile" && need(0))
        return with_store(dir, [&](db::Connection& conn) -> Result<json::Value> {
            auto stored = TRY(profile::get(conn));
            // A folder whose profile has not been built prints null, which keeps it apart from a
            // profile with an empty text.
            if (!stored) return json::Value(nullptr);
            json::Value out = json::Value::object();
            out["text"] = stored->text;
            out["approxTokens"] = stored->approx_tokens;
            out["builtAt"] = stored->built_at;
            out["memoryIds"] = json::string_list_json(stored->memory_ids);
            return out;
        });
    if (sub == "search" && need(1))
        return with_store(dir, [&](db::Connection& conn) -> Result<json::Value> {
            json::Value out = json::Value::array();
            // Hits are printed in the order the search returned them.
            for (const auto& hit : TRY(retrieve(conn, pos[0]))) out.push_back(to_json(hit));
            return out;
        });
    if ((sub == "forget" || sub == "forget-preview") && need(2)) {
        // Checked once for both subcommands and before the store is opened, so an unknown kind
        // cannot start a Forget.
        auto kind = entity_kind_from_text(pos[0]);
        if (!kind) return usage_error("memory");
        if (sub == "forget-preview")
            return with_store(dir, [&](db::Connection& conn) -> Result<json::Value> {
                return to_json(TRY(forget_preview(conn, *kind, pos[1])));
            });
        auto store = open_shared_store(dir);
        if (!store) return print_error(store.error());
        // The whole Forget, its clean-up included, before the tool ends.
        auto record = memory::forget(**store, inference::DataPaths::under(dir), *kind, pos[1]);
        if (!record) return print_error(record.error());
        // Forgetting returns just the id of its record; what the check afterwards found is read
        // back from that row.
        auto result = (*store)->with_conn([&](db::Connection& conn) -> Result<std::optional<std::string>> {
            return TRY(conn.query_value<std::string>("SELECT verification_result FROM deletion_record WHERE id = ?1",
                                                     *record));
        });
        json::Value out = json::Value::object();
        out["deletionId"] = *record;
        // If this read fails, or the row has no result, the verification is null. The Forget
        // itself has already succeeded by then, so the exit code stays 0.
        out["verification"] = result ? json::or_null(*result) : json::Value(nullptr);
        print(out);
        return 0;
    }
    if (sub == "export" && need(1)) {
        auto store = open_shared_store(dir);
        if (!store) return print_error(store.error());
        const bool markdown = p.option("markdown").has_value();
        const auto paths = inference::DataPaths::under(dir);
        // Both exporters take the same store, paths and destination and return an outcome that the
        // one to_json below can print; the flag changes the form of the export alone.
        auto outcome = markdown ? memory::markdown_export::export_markdown(**store, paths, pos[0], {})
                                : exports::export_cancellable(**store, paths, pos[0], {});
        if (!outcome) return print_error(outcome.error());
        print(exports::to_json(*outcome));
        return 0;
    }
    if (sub == "forget-source" && need(1)) {
        // The source word is settled before the store is opened, so an unknown one ends the
        // command with nothing forgotten.
        auto app = parse_source_app(pos[0]);
        if (!app) return usage_error("memory");
        auto store = open_shared_store(dir);
        if (!store) return print_error(store.error());
        auto result = by_source::forget_source(**store, inference::DataPaths::under(dir), *app, {});
        if (!result) return print_error(result.error());
        print(by_source::to_json(*result));
        return 0;
    }
    // Reached by an unknown subcommand, a wrong number of positional words, or a "private" without
    // on or off.
    return usage_error("memory");
}

const ToolCommand memory_command{
    "memory",
    "remember DIR TEXT [--kind preference|assertion] [--request ID] [--answer DECISION] | seed DIR N (typed facts "
    "\"Seeded memory number I\", I from 0) | correct DIR MEMORY TEXT [--kind K] [--reason R] "
    "[--request ID] | keep DIR MEMORY TEXT [--request ID] | undo DIR MEMORY | history DIR MEMORY | detail DIR MEMORY | "
    "private DIR MEMORY on|off | profile DIR | search DIR QUESTION | ingest DIR FILE --scripted OUT.json|--engine PORT KEY [--format "
    "plain_text|markdown|pdf_text_layer|docx|audio] [--origin O] | candidates DIR DOCUMENT | decide DIR CANDIDATE "
    "accept|edit|reject|hold_back [--edited TEXT] [--use-in-answers on|off] | release DIR CANDIDATE | keep-brought "
    "DIR CANDIDATE MEMORY [--edited TEXT] [--ended-at TIME] [--any-origin] | forget DIR "
    "memory|source_document|commitment|candidate ID | forget-preview DIR KIND ID | forget-source DIR "
    "chatgpt|claude|gemini|copilot|other | export DIR DEST [--markdown] | import DIR FILE [--scripted OUT.json] "
    "[--source NAME] | bring DIR FILE --source chatgpt|claude|gemini|copilot|other [--engine PORT KEY] | home DIR | list DIR [--query Q] [--kind K] "
    "[--before MS] [--before-id ID] [--limit N] | counts DIR [--query Q] [--kind K] | ledger DIR "
    "[--filter remembered|forgotten|used] [--before MS] [--before-id ID] [--limit N] | usage DIR MEMORY | conflict DIR "
    "TEXT",
    run};

}  // namespace

}  // namespace cmd_memory
}  // namespace tolvar::tool
