// knowledge add DIR PATH [--no-watch]: a folder added and indexed as the app
// does (with the built-in model only), printed with its skipped count.
// knowledge list DIR: every folder, newest first.
// knowledge search DIR QUESTION [K]: the best K passages (5) by meaning and
// words, and the knowledge lines a turn would carry.
// knowledge event DIR FOLDER PATH [--deleted]: one file event applied.
// knowledge set-model DIR MODEL: the folder search model chosen, passages re-embedded.
#include "command.h"
#include "knowledge/folders.h"
#include "knowledge/model_choice.h"
#include "knowledge/retrieval.h"
#include "store_for_tool.h"

namespace tolvar::tool {
namespace cmd_knowledge {

namespace {

namespace kn = knowledge;

// Each handler checks its argument count, opens the store of the data folder named first, calls
// the knowledge library and prints one JSON value. The dispatcher at the end strips the subcommand
// word, which is why the handlers find the data folder at index 0. Plain reads borrow a connection
// through with_conn, while adding, searching, file events and the model change are given the whole
// store. A failing step prints its error and returns, so no partial result follows it.
int knowledge_add(const Args& args) {
    if (args.size() != 2 && !(args.size() == 3 && args[2] == "--no-watch")) return usage_error("knowledge");
    auto store = open_shared_store(args[0]);
    if (!store) return print_error(store.error());
    // The check above lets a third argument through only if it is --no-watch, so the count alone
    // decides the flag: two arguments pass true, three pass false.
    auto added = kn::add_folder(**store, args[1], args.size() == 2, nullptr);
    if (!added) return print_error(added.error().message());
    json::Value out = json::Value::object();
    out["folder"] = kn::to_json(added->folder);
    out["skipped"] = added->skipped.total;
    print(out);
    return 0;
}

int knowledge_list(const Args& args) {
    if (args.size() != 1) return usage_error("knowledge");
    auto store = open_shared_store(args[0]);
    if (!store) return print_error(store.error());
    auto listed = (*store)->with_conn([](db::Connection& c) { return kn::list_folders(c); });
    if (!listed) return print_error(listed.error().message());
    json::Value out = json::Value::array();
    // Keeps the order the library returned; with no folders the output is an empty array, not an
    // error.
    for (const auto& f : *listed) out.push_back(kn::to_json(f));
    print(out);
    return 0;
}

int knowledge_search(const Args& args) {
    if (args.size() != 2 && args.size() != 3) return usage_error("knowledge");
    std::size_t k = 5;
    if (args.size() == 3) {
        try {
            // A K without leading digits or too large for the type makes stoul throw, and both
            // cases end as a usage error before the store is opened.
            k = std::stoul(args[2]);
        } catch (...) {
            return usage_error("knowledge");
        }
    }
    auto store = open_shared_store(args[0]);
    if (!store) return print_error(store.error());
    auto hits = kn::retrieve_folder(**store, args[1], k, nullptr, nullptr);
    if (!hits) return print_error(hits.error().message());
    // Takes the hits just found instead of searching again, so the printed lines belong to the
    // same passages as the printed hits.
    auto lines = (*store)->with_conn([&](db::Connection& c) { return kn::block_lines(c, args[1], *hits); });
    if (!lines) return print_error(lines.error().message());
    json::Value found = json::Value::array();
    for (const auto& h : *hits) {
        json::Value v = json::Value::object();
        v["passageId"] = h.id;
        v["fileId"] = h.file_id;
        v["text"] = h.text;
        v["score"] = h.score;
        v["vectorScore"] = h.vector_score;
        found.push_back(std::move(v));
    }
    json::Value out = json::Value::object();
    out["hits"] = std::move(found);
    // The lines stand beside the hits as a field of their own, because they are built for the
    // question as a whole and not per passage.
    out["lines"] = *lines;
    print(out);
    return 0;
}

int knowledge_event(const Args& args) {
    if (args.size() != 3 && !(args.size() == 4 && args[3] == "--deleted")) return usage_error("knowledge");
    auto store = open_shared_store(args[0]);
    if (!store) return print_error(store.error());
    // As with --no-watch, the checked count stands for the flag: four arguments can only mean
    // --deleted.
    auto applied = kn::apply_file_event(**store, args[1], args[2], args.size() == 4, nullptr);
    if (!applied) return print_error(applied.error().message());
    // Reads the folder after the event was applied, so the printed record shows its state with the
    // event counted in.
    auto folder = (*store)->with_conn([&](db::Connection& c) { return kn::get_folder(c, args[1]); });
    if (!folder) return print_error(folder.error().message());
    print(kn::to_json(*folder));
    return 0;
}

int knowledge_set_model(const Args& args) {
    if (args.size() != 2) return usage_error("knowledge");
    auto store = open_shared_store(args[0]);
    if (!store) return print_error(store.error());
    if (auto set = kn::set_embedding_model(**store, args[1], nullptr); !set) return print_error(set.error().message());
    // Asks the store which model is active instead of echoing the argument, so the output reports
    // what is in force after the change.
    auto active = (*store)->with_conn([](db::Connection& c) { return kn::active_model_id(c); });
    if (!active) return print_error(active.error().message());
    json::Value out = json::Value::object();
    out["activeModelId"] = *active;
    print(out);
    return 0;
}

int knowledge_run(const Args& args) {
    if (args.empty()) return usage_error("knowledge");
    // Needs the empty check above: stepping past the first element of an empty list would be
    // undefined.
    const Args rest(args.begin() + 1, args.end());
    if (args[0] == "add") return knowledge_add(rest);
    if (args[0] == "list") return knowledge_list(rest);
    if (args[0] == "search") return knowledge_search(rest);
    if (args[0] == "event") return knowledge_event(rest);
    if (args[0] == "set-model") return knowledge_set_model(rest);
    return usage_error("knowledge");
}

}  // namespace

const ToolCommand knowledge_command{
    "knowledge",
    "add DIR PATH [--no-watch] | list DIR | search DIR QUESTION [K] | event DIR FOLDER PATH [--deleted] | set-model DIR "
    "MODEL",
    knowledge_run};

}  // namespace cmd_knowledge
}  // namespace tolvar::tool
