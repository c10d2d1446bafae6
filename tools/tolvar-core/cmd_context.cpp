// context DIR THREAD [--leaf ID] [--window N] [--model ID] [--file PATH]…
// [--engine PORT KEY]: what a local turn would send a model — the memory
// block, the turn prompt and the fitted history — printed as one JSON line.
// With --engine the engine counts tokens and writes the rolling summary;
// without it tokens are bytes / 4 and nothing is folded.
#include <fstream>
#include <iterator>
#include <sstream>
#include <unordered_set>

#include "chat/context.h"
#include "chat/memory_bridge.h"
#include "chat/opening.h"
#include "chat/prompt.h"
#include "chat/remember_intent.h"
#include "chat/remember_rewrite.h"
#include "chat/service/context_engine.h"
#include "chat/service/one_shot.h"
#include "chat/service/service.h"
#include "chat/service/turn_files.h"
#include "chat/service/worker.h"
#include "chat/service/writing_request.h"
#include "memory/document_search.h"
#include "providers/local.h"
#include "chat/thread_store.h"
#include "chat/message_store.h"
#include "command.h"
#include "settings/store.h"
#include "store_for_tool.h"
#include "utf8.h"

namespace tolvar::tool {
namespace cmd_context {

namespace {

using namespace chat;

// The defaults here are what a run without options uses. leaf and engine are optional because
// their absence changes the path taken: the thread's active leaf, and counting without an engine.
struct ContextArgs {
    std::string dir;
    std::string thread;
    std::optional<std::string> leaf;
    std::uint64_t window = 4096;
    std::string model = "qwen2.5-7b-instruct";
    std::vector<std::string> files;
    std::optional<std::pair<std::uint16_t, std::string>> engine;
};

// Any unknown option, missing value or bad number gives nullopt, which the caller answers with the
// usage line. When an option other than --file is repeated, the last one wins.
std::optional<ContextArgs> read_args(const Args& args) {
    if (args.size() < 2) return std::nullopt;
    ContextArgs out{args[0], args[1]};
    for (std::size_t i = 2; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the next argument and moves i past it, so the loop doesn't read a value as an
        // option. At the end of the list it returns nullopt, and the .value() at each call then
        // throws.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) return std::nullopt;
            return args[++i];
        };
        // One catch handles both kinds of failure: bad_optional_access for a missing value, and
        // the exceptions of stoull and stoul for text that is no number or is too large.
        try {
            if (a == "--leaf") out.leaf = value().value();
            else if (a == "--window") out.window = std::stoull(value().value());
            else if (a == "--model") out.model = value().value();
            else if (a == "--file") out.files.push_back(value().value());
            else if (a == "--engine") {
                // Port and key are read in two statements because each call advances i; inside one
                // expression their order could be lost.
                auto port = std::stoul(value().value());
                auto key = value().value();
                // The range is checked before the cast to 16 bits, which would otherwise turn
                // 65537 into port 1.
                if (port == 0 || port > 65535) return std::nullopt;
                out.engine = std::pair{static_cast<std::uint16_t>(port), key};
            } else return std::nullopt;
        } catch (...) {
            return std::nullopt;
        }
    }
    return out;
}

// A file that can't be read, or isn't valid UTF-8, doesn't stop the run. It stays in the list
// under its file name, marked unreadable and without text.
ContextAttachment attachment_of(const std::string& path) {
    ContextAttachment a;
    a.name = std::filesystem::path(path).filename().string();
    auto read = read_named_file(path);
    if (!read || !utf8::is_valid(*read)) a.unreadable = true;
    else a.text = std::move(*read);
    return a;
}

// A summariser for runs without an engine: nothing is folded.
class NoEngineSummary final : public Summarizer {
public:
    // Returns an error and never a text, so no invented summary can reach the prompt in a run
    // without an engine.
    Result<std::string> summarise(const std::optional<std::string>&, std::span<const Message>) override {
        return std::unexpected(CoreError(errors::SummaryFailed{"no engine to summarise with (give --engine PORT KEY)"}));
    }
};

// What the reading closure returns. The memory block, the documents and the chosen pictures leave
// it through captured variables instead.
struct TurnRead {
    std::string leaf;
    std::string question;
    std::optional<std::string> assistant_prompt;
    // Stays false when the assistant has no row in the table.
    bool builtin = false;
    // The assistant's memory switch and the privacy setting, as the turn reads them.
    bool memory_on = true;
    // Passed on negated: opening_input takes whether follow-ups are off.
    bool follow_ups = true;
    // True only when memory is allowed as well, so it can be used alone to choose the profile
    // mode.
    bool profile_available = false;
    // The whole branch, for the counts of what was folded and withheld.
    WithheldSplit branch;
};

int run_context(const Args& args) {
    auto parsed = read_args(args);
    if (!parsed) return usage_error("context");
    const ContextArgs& a = *parsed;
    auto store = open_shared_store(a.dir);
    if (!store) return print_error(store.error());
    db::ChatDb& db = **store;

    // Empty unless --engine was given. The health check, the tokenizer, the summariser and the
    // rewriting of a fact each test it to choose their path.
    std::optional<engine::LlamaClient> client;
    if (a.engine) client.emplace(engine::EngineEndpoint{a.engine->second, std::nullopt, a.engine->first});

    // Every read of the turn in one closure; no model is asked while it runs.
    const std::uint64_t w = a.window;
    // The turn's own budgets, reserve and picture count: what a turn would send, not a second estimate.
    const auto shares = service::turn_budget(static_cast<std::int64_t>(w));
    memory_bridge::MemoryBudget budget;
    budget.matched_tokens = static_cast<std::uint64_t>(shares.memories);
    budget.profile_tokens = static_cast<std::uint64_t>(shares.documents);
    // The number of matches has a fixed cap, while the two token limits above grow and shrink with
    // the window.
    budget.matched_max = 8;
    // A model that sees, with the engine's picture cost when one is asked;
    // without an engine each picture takes the unmeasured share.
    bool sees_pictures = true;
    std::uint32_t picture_cost = 0;
    std::uint32_t pictures_held = 0;
    // Asked before the store is read, so no connection is held while waiting for the engine. If
    // the call fails or the engine isn't ready, the defaults above stay in force, as in a run
    // without an engine.
    if (client)
        if (auto health = client->health(); health && health->state == engine::EngineHealth::State::ready) {
            // An engine that doesn't say whether its projector is loaded counts as one that can't
            // see pictures.
            sees_pictures = health->projector_loaded.value_or(false);
            picture_cost = health->picture_tokens;
            pictures_held = health->pictures_in_memory;
        }
    // Declared outside the closure because they are filled inside it and used long after it has
    // returned.
    std::vector<StoredAttachment> chosen;
    memory_bridge::MemoryContext memory;
    std::optional<std::string> documents_block;
    std::vector<memory::document_search::DocumentSource> document_sources;
    std::string origin;
    auto read = db.with_conn([&](db::Connection& conn) -> Result<TurnRead> {
        TurnRead r;
        auto thread = TRY(ThreadStore(conn).get(a.thread));
        // A thread without an active leaf, such as one with no messages, has nothing to build a
        // turn from unless --leaf names a message. Past this check one of the two is set, so the
        // empty fallback on the next line is never the result.
        if (!a.leaf && !thread.active_leaf_id) return std::unexpected(CoreError(errors::UnknownMessage{""}));
        r.leaf = a.leaf.value_or(thread.active_leaf_id.value_or(""));
        // Looked up together with the thread, so the leaf is checked against the thread given and
        // not just by its id.
        auto leaf = TRY(MessageStore(conn).get_in_thread(a.thread, r.leaf));
        r.question = leaf.content;
        chosen = TRY(service::turn_pictures(conn, r.leaf, sees_pictures, service::pictures_in_request(pictures_held)));
        origin = "chat message " + r.leaf;
        auto path = TRY(MessageStore(conn).path_to(r.leaf));
        // Collects the marked ids of the whole thread in one query, so the tests below need no
        // query per message.
        std::unordered_set<std::string> withheld;
        TRY(conn.for_each("SELECT id FROM message WHERE thread_id = ?1 AND withheld_from_context = 1",
                          [&](db::Statement& s) { withheld.insert(s.text(0)); }, a.thread));
        // A message without a parent passes nullopt here and counts as not marked.
        auto marked = [&](const std::optional<std::string>& id) { return id && withheld.contains(*id); };
        // Both tests take an index into path. The second looks at the parent, so a message can be
        // dropped for the mark on the one it follows as well as for its own.
        r.branch = drop_withheld(
            path, [&](std::size_t i) { return marked(path[i].id); },
            [&](std::size_t i) { return marked(path[i].parent_id); });
        // A thread that names no assistant uses the one with the id "tolvar".
        const std::string assistant = thread.assistant_id.value_or("tolvar");
        auto stmt = TRY(conn.prepare("SELECT system_prompt, builtin, memory_enabled FROM assistant WHERE id = ?1"));
        TRY(stmt.bind(1, assistant));
        // Stays nullopt when the assistant has no row, so memory_allowed can tell "not set" from
        // "switched off".
        std::optional<bool> assistant_memory;
        if (TRY(stmt.step())) {
            // A prompt of nothing but white space counts as no prompt.
            if (!utf8::trim(stmt.text(0)).empty()) r.assistant_prompt = stmt.text(0);
            r.builtin = stmt.int64(1) == 1;
            assistant_memory = stmt.int64(2) == 1;
        }
        r.memory_on = opening::memory_allowed(TRY(settings::SettingsStore(conn).privacy()), assistant_memory);
        r.follow_ups = TRY(settings::SettingsStore(conn).chat_follow_ups());
        // With memory off the right side isn't evaluated, so the profile isn't even looked up.
        r.profile_available = r.memory_on && TRY(memory_bridge::profile_available(conn, 300));
        memory = TRY(memory_bridge::memory_block(
            conn, r.question, budget,
            r.profile_available ? memory_bridge::ProfileMode::on : memory_bridge::ProfileMode::off, std::nullopt,
            "chat message " + r.leaf));
        memory::document_search::DocumentContextInput documents;
        documents.question = r.question;
        documents.attachment_origin = origin;
        // A question that is a writing request is marked here so that documents are left out of
        // its context.
        documents.no_documents = service::is_writing_request(r.question);
        auto found = TRY(memory::document_search::document_context(conn, std::move(documents)));
        documents_block = std::move(found.documents_block);
        document_sources = std::move(found.sources);
        return r;
    });
    if (!read) return print_error(read.error());

    // The result is used as a yes or no: true means the model counts as large and keeps the full
    // memory block whatever the question is.
    const bool large = prompt::model_size(a.model);
    if (!large && !prompt::wants_memory(read->question)) {
        // The order matters: what matched in the profile is moved to the block while the profile
        // is still there, and then the profile is dropped.
        memory.keep_matched_profile_in_block();
        memory.drop_profile();
    }
    // A view into read, so read must stay alive and unchanged until the turn prompt is made.
    const std::string_view own = read->assistant_prompt ? std::string_view(*read->assistant_prompt) : std::string_view{};
    auto in = prompt::opening_input(own, a.model, read->builtin, read->memory_on, !read->follow_ups);
    in.profile_block = memory.profile_block;
    in.matched_block = memory.matched_block;
    in.extra_block = documents_block;
    in.question = read->question;
    // Set only when both memory blocks are missing and the question asks about memory, so the
    // prompt can deal with a question memory has no answer to.
    in.no_memory_match = !memory.profile_block && !memory.matched_block && prompt::asks_about_memory(read->question);
    const auto turn = prompt::turn_prompt(in);

    // Created this early because "remember" is added before the context is built. That key is in
    // the output only when the question holds a fact to remember.
    json::Value out = json::Value::object();
    const auto intent = remember_intent::first_in_sentences(read->question);
    if (intent.intent.kind == remember_intent::SentenceIntent::Kind::fact) {
        // The service state here only carries the provider and the slot
        // bookkeeping the one-shot completion takes part in.
        service::Inner helper;
        // Declared after helper, so it is destroyed first and helper outlives the one-shot made
        // from it.
        std::optional<service::OneShot> one_shot;
        if (client) {
            helper.providers = std::make_shared<providers::ProviderRegistry>();
            helper.providers->register_provider(std::make_shared<providers::ClientProvider>(*client));
            auto made = service::OneShot::on_local(helper, a.model, remember_rewrite::rewrite_schema(), 80,
                                                   service::StopToken{});
            if (made) one_shot.emplace(std::move(*made));
        }
        // A null pointer means there is no model to ask: either no engine was given or the
        // one-shot couldn't be made. Neither stops the run.
        out["remember"] = remember_rewrite::rewrite_fact(intent.intent.fact, one_shot ? &*one_shot : nullptr);
    }

    ContextInput input;
    input.system_prompt = turn.system_prompt;
    // A blank preface is left unset and not passed on as an empty one.
    if (turn.memory_preface && !utf8::trim(*turn.memory_preface).empty()) input.preface = turn.memory_preface;
    for (const auto& f : a.files) input.attachments.push_back(attachment_of(f));
    // Each picture the turn hands the model, priced as the turn prices it.
    engine::ReadyEngine ready;
    // Repeats what the health check found, so the pictures are priced with the same values they
    // were chosen with.
    ready.vision = sees_pictures;
    ready.picture_tokens = picture_cost;
    if (a.engine) ready.endpoint = engine::EngineEndpoint{a.engine->second, std::nullopt, a.engine->first};
    Attachments files(service::ChatPaths::under(a.dir).attachments, a.dir);
    std::size_t pictures = 0;
    std::uint64_t picture_window = 0;
    // A picture without a cost is neither counted nor given room. Costs of 100, none and 200 give
    // 2 pictures and 300 tokens.
    for (const auto& cost : service::picture_costs(&files, ready, chosen))
        if (cost) {
            ++pictures;
            picture_window += *cost;
        }
    // Room kept free of history: the reply's default length for this window together with the
    // pictures' tokens, which the text tokenizer doesn't count.
    const std::uint64_t reserve =
        service::turn_reserve(service::default_max_tokens(static_cast<std::uint32_t>(w)), picture_window);
    // Without an engine this holds a null client, and the choice below then takes bytes, so it is
    // never asked to count.
    service::EngineTokenizer engine_tokens(client ? &*client : nullptr);
    ByteTokenizer bytes;
    // The cast gives both branches a common base type. The result is a reference, so both
    // tokenizers live in this function and not in an inner scope.
    const Tokenizer& tokenizer = client ? static_cast<const Tokenizer&>(engine_tokens) : bytes;
    NoEngineSummary no_engine;
    std::optional<service::ProviderSummarizer> provider;
    // The callback holds a reference to the client, which is declared earlier in this function and
    // so outlives the summariser. The model, window and tokenizer are the ones the context itself
    // is built with.
    if (client)
        provider.emplace(a.model, [&c = *client](providers::ChatRequest r, providers::StreamSink& sink,
                                                 const service::StopToken& stop) {
            return c.chat_stream(std::move(r), sink, stop);
        }, service::StopToken{}, engine_tokens, w);
    Summarizer& summarizer = provider ? static_cast<Summarizer&>(*provider) : no_engine;
    // Takes the store and not a connection, and runs after the reading closure has returned,
    // because summarising may wait on the engine. The leaf passed is the one resolved there, so
    // --leaf applies here too.
    auto built = ContextBuilder(tokenizer, w, reserve, message_overhead_tokens).build_for_thread(db, a.thread, read->leaf, input, summarizer);
    if (!built) return print_error(built.error());

    json::Value messages = json::Value::array();
    for (const auto& m : built->messages) {
        json::Value v = json::Value::object();
        v["role"] = std::string(role_text(m.role));
        v["content"] = m.content;
        messages.push_back(std::move(v));
    }
    json::Value fits = json::Value::array();
    for (const auto& f : built->fits) {
        json::Value v = json::Value::object();
        v["name"] = f.name;
        v["kind"] = std::string(fit_kind_name(f.kind));
        v["keptPercent"] = f.kept_percent;
        fits.push_back(std::move(v));
    }
    // Gives the size and hash of each memory and not its text, so a run can be compared with
    // another without printing what was remembered.
    json::Value digests = json::Value::array();
    for (const auto& d : memory.digests) {
        json::Value v = json::Value::object();
        v["memoryId"] = d.memory_id;
        v["versionId"] = d.version_id;
        v["bytes"] = d.bytes;
        v["hash"] = d.hash;
        digests.push_back(std::move(v));
    }
    out["messages"] = std::move(messages);
    out["fits"] = std::move(fits);
    // refs_json returns JSON as text. Parsing it nests the value in the output, where the bare
    // text would be printed as one quoted string.
    out["refs"] = json::parse(memory.refs_json()).value();
    out["digests"] = std::move(digests);
    out["documentSources"] = json::parse(memory::document_search::document_sources_json(document_sources)).value();
    json::Value counts = json::Value::object();
    counts["matched"] = memory.matched_count;
    counts["available"] = memory.memories_available;
    counts["withheld"] = memory.withheld_count;
    counts["tokens"] = built->tokens;
    counts["reserved"] = reserve;
    counts["pictures"] = pictures;
    // Starts at the whole branch, which is the answer when none of its messages was included.
    // Otherwise it is the position of the first included message: with a, b, c, d kept and c the
    // first included, 2 were folded.
    std::size_t folded = read->branch.kept.size();
    if (!built->included_ids.empty())
        for (std::size_t i = 0; i < read->branch.kept.size(); ++i)
            if (read->branch.kept[i].id == built->included_ids.front()) {
                folded = i;
                break;
            }
    counts["folded"] = folded;
    out["counts"] = std::move(counts);
    out["included"] = json::string_list_json(built->included_ids);
    // These are ids of messages dropped from the branch; the "withheld" under counts is a number
    // of memories.
    out["withheld"] = json::string_list_json(read->branch.dropped);
    // null when there is no summary, so the key is there in each output.
    out["summary"] = built->summary ? json::Value(*built->summary) : json::Value(nullptr);
    out["summaryChanged"] = built->summary_changed;
    out["log"] = remember_intent::prompt_memory_log(turn.system_prompt, turn.memory_preface,
                                                    memory.profile_block.has_value(), memory.matched_count);
    print(out);
    return 0;
}

}  // namespace

// The option list here is plain text; read_args decides what is accepted, so the two have to be
// changed together.
const ToolCommand context_command{
    "context", "DIR THREAD [--leaf ID] [--window N] [--model ID] [--file PATH]... [--engine PORT KEY]",
    run_context};

}  // namespace cmd_context
}  // namespace tolvar::tool
