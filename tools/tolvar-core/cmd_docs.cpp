// docs search DIR QUESTION [--engine PORT KEY]: the document hits of a
// question, the documents block a local turn would carry and its sources;
// with --engine the question is embedded by the memory-search model served
// there, so the meaning side runs too.
// docs open DIR DOCUMENT PASSAGE: a cited passage opened as the viewer does.
#include "command.h"
#include "engine/embedding.h"
#include "engine/client.h"
#include "inference/data_paths.h"
#include "memory/document_search.h"
#include "store_for_tool.h"

namespace tolvar::tool {
namespace cmd_docs {

namespace {

namespace ds = memory::document_search;

// Runs in two stages: with --engine the question is first turned into a vector, and only then is
// the store opened, so an engine that fails to answer ends the command before DIR is touched.
// Without it, meaning stays empty and the same searches run on the words alone.
int run_search(const Args& args) {
    if (args.size() != 2 && args.size() != 5) return usage_error("docs");
    std::optional<memory::MeaningQuery> meaning;
    if (args.size() == 5) {
        if (args[2] != "--engine") return usage_error("docs");
        unsigned long port = 0;
        try {
            // std::stoul throws when the word does not begin with a number or the number
            // overflows; either is answered with the usage text.
            port = std::stoul(args[3]);
        } catch (...) {
            return usage_error("docs");
        }
        // This range check must come before the cast to 16 bits below, which would silently wrap:
        // 65537 would become port 1.
        if (port == 0 || port > 65535) return usage_error("docs");
        engine::LlamaClient client(engine::EngineEndpoint{args[4], std::nullopt, static_cast<std::uint16_t>(port)});
        auto vector = client.embed(std::string(engine::query_prefix) + args[1]);
        if (!vector) return print_error(vector.error().message());
        // The vector travels with the id of the model that made it.
        meaning = memory::MeaningQuery{std::string(engine::embedding_model_id),
                                       engine::companion::fit_vector(std::move(*vector))};
    }
    auto store = open_shared_store(args[0]);
    if (!store) return print_error(store.error());
    struct Found {
        std::vector<ds::PassageHit> hits;
        ds::DocumentContext context;
    };
    // Both reads share one connection, and a TRY that fails leaves the lambda with its error, so a
    // half-filled Found is never printed.
    auto found = (*store)->with_conn([&](db::Connection& conn) -> Result<Found> {
        Found f;
        f.hits = TRY(ds::retrieve_document_hybrid(conn, args[1], 16, meaning));
        ds::DocumentContextInput input;
        input.question = args[1];
        // Copied, not moved, because meaning is read again when the output is built.
        input.meaning = meaning;
        f.context = TRY(ds::document_context(conn, std::move(input)));
        return f;
    });
    if (!found) return print_error(found.error().message());
    json::Value hits = json::Value::array();
    for (const auto& h : found->hits) {
        json::Value v = json::Value::object();
        v["passageId"] = h.id;
        v["documentId"] = h.document_id;
        v["origin"] = h.origin;
        v["ordinal"] = h.ordinal;
        v["charStart"] = h.char_start;
        v["charEnd"] = h.char_end;
        v["score"] = h.score;
        hits.push_back(std::move(v));
    }
    json::Value out = json::Value::object();
    // Tells whether a question vector was supplied, not whether it led to any of the hits.
    out["meaning"] = meaning.has_value();
    out["hits"] = std::move(hits);
    out["block"] = json::or_null(found->context.documents_block);
    // The sources arrive as JSON text and are parsed back, so they nest in the output as a value
    // instead of a quoted string.
    out["sources"] = json::parse(ds::document_sources_json(found->context.sources)).value();
    print(out);
    return 0;
}

int run_open(const Args& args) {
    if (args.size() != 3) return usage_error("docs");
    auto store = open_shared_store(args[0]);
    if (!store) return print_error(store.error());
    const auto paths = inference::DataPaths::under(args[0]);
    auto view = (*store)->with_conn([&](db::Connection& conn) {
        return ds::open_document_passage(conn, paths.source_documents, args[1], args[2]);
    });
    if (!view) return print_error(view.error().message());
    print(ds::to_json(*view));
    return 0;
}

int run_docs(const Args& args) {
    if (args.empty()) return usage_error("docs");
    // The verb is dropped here, so the argument counts in both handlers leave it out: "open D X P"
    // reaches run_open as three words.
    const Args rest(args.begin() + 1, args.end());
    if (args[0] == "search") return run_search(rest);
    if (args[0] == "open") return run_open(rest);
    return usage_error("docs");
}

}  // namespace

const ToolCommand docs_command{"docs", "search DIR QUESTION [--engine PORT KEY] | open DIR DOCUMENT PASSAGE", run_docs};

}  // namespace cmd_docs
}  // namespace tolvar::tool
