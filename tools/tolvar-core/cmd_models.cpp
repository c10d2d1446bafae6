// models catalogue|find|gguf|import|list|label|remove|hub-repo: the model
// catalogue, GGUF headers, the installed models of a data folder and the
// reading of a saved hub answer, from a shell. Prints JSON; an error prints
// {"error": …} and exits 1.
#include <fstream>
#include <iostream>
#include <sstream>

#include "command.h"
#include "models/capabilities.h"
#include "models/catalogue.h"
#include "models/gguf.h"
#include "models/hub.h"
#include "models/memory_search.h"
#include "models/registry.h"
#include "startup/disk_space.h"
#include "store_for_tool.h"

namespace tolvar::tool {
namespace cmd_models {

namespace {

using namespace tolvar::models;

json::Value installed_json(const InstalledModel& m) { return to_json(m); }

int catalogue_list() {
    json::Value out = json::Value::array();
    // The braces hold pointers to the four lists, so no list is copied on the way. Their order
    // here is the order of the printed array: chat rows first, then projector, embedding and
    // reranker rows.
    for (const auto* list : {&catalogue::chat_rows(), &catalogue::projector_rows(), &catalogue::embedding_rows(),
                             &catalogue::reranker_rows()}) {
        for (const auto& row : *list) {
            out.push_back({{"id", row.id}, {"name", row.name}, {"quant", row.quant}, {"size_bytes", row.size_bytes},
                           {"repo", row.repo}, {"filename", row.filename}});
        }
    }
    print(out);
    return 0;
}

int find(const std::string& id) {
    const ModelRow* row = hub::find_row(id);
    if (!row) return print_error("no such model");
    print(catalogue::to_json(*row));
    return 0;
}

// Reading the file and making sense of its entries can fail separately, and each failure prints
// its own text. The info, the capabilities and the entry count come from one metadata read, so
// they describe the same state of the file.
int gguf(const std::string& path) {
    auto metadata = read_gguf_metadata(std::filesystem::path(path));
    if (!metadata) return print_error(metadata.error().text);
    auto info = GgufInfo::from_metadata(*metadata);
    if (!info) return print_error(info.error().text);
    print({{"gguf", to_json(*info)}, {"capabilities", to_json(detect_gguf_capabilities(*metadata, false))},
           {"entries", metadata->entries.size()}, {"tensor_count", metadata->tensor_count}});
    return 0;
}

int hub_repo(const std::string& path) {
    const auto read = read_named_file(path);
    if (!read) return print_error("could not read the answer file");
    auto repo = hub::parse_repo(*read);
    // Only NeedsAccount keeps a message of its own; any other parse error is reported as an
    // unreadable answer.
    if (!repo) return print_error(repo.error() == HubAnswerError::NeedsAccount ? "needs an account" : "unreadable answer");
    json::Value files = json::Value::array();
    for (const auto& f : repo->files) files.push_back(to_json(f));
    print({{"repo", repo->repo}, {"revision", repo->revision}, {"licence", repo->licence}, {"files", files},
           {"capabilities", to_json(repo->capabilities)}});
    return 0;
}

// Picks the branch by subcommand name and exact argument count. The four that work without a data
// folder come first, because from the registry line on args[1] is taken as a folder. A known name
// with a wrong count matches no branch: "find a b" has three arguments, passes them all and ends
// in the usage error at the bottom.
int run(const Args& args) {
    if (args.empty()) return usage_error("models");
    const std::string& what = args[0];
    if (what == "catalogue" && args.size() == 1) return catalogue_list();
    if (what == "find" && args.size() == 2) return find(args[1]);
    if (what == "gguf" && args.size() == 2) return gguf(args[1]);
    if (what == "hub-repo" && args.size() == 2) return hub_repo(args[1]);
    if (args.size() < 2) return usage_error("models");
    const ModelRegistry registry{std::filesystem::path(args[1])};
    if (what == "list" && args.size() == 2) {
        json::Value out = json::Value::array();
        for (const auto& m : registry.list()) out.push_back(installed_json(m));
        print(out);
        return 0;
    }
    // The records the list leaves out: present, unusable, and removable.
    if (what == "unusable" && args.size() == 2) {
        json::Value out = json::Value::array();
        for (const auto& m : registry.unusable()) out.push_back(to_json(m));
        print(out);
        return 0;
    }
    if (what == "import" && args.size() >= 3) {
        startup::disk_space::RealSpaceProbe probe;
        std::vector<std::filesystem::path> paths(args.begin() + 2, args.end());
        // One path and several take different registry calls. "import DIR a b" has four arguments,
        // so paths holds a and b and goes to import_local_set. The size check above guarantees at
        // least one path, so paths[0] exists.
        auto model = paths.size() == 1 ? registry.import_local(paths[0], probe) : registry.import_local_set(paths, probe);
        if (!model) return print_error(model.error().message());
        print(installed_json(*model));
        return 0;
    }
    if (what == "label" && (args.size() == 3 || args.size() == 4)) {
        // A missing TEXT reaches set_label as no value, which differs from an empty string typed
        // in the shell.
        auto done = registry.set_label(args[2], args.size() == 4 ? std::optional(args[3]) : std::nullopt);
        if (!done) return print_error(done.error().message());
        // The record is fetched again after the change, so the output shows what the registry now
        // holds, not what was asked for.
        print(installed_json(*registry.get(args[2])));
        return 0;
    }
    if (what == "remove" && args.size() == 3) {
        // The registry goes first: when it refuses, the return below leaves the stored answers of
        // the model untouched.
        auto done = registry.remove(args[2]);
        if (!done) return print_error(done.error().message());
        const json::Value removed{{"removed", args[2]}};
        // A folder without a store holds no answers of the model, and none is made for it.
        if (std::error_code ec; !std::filesystem::exists(store_in(args[1]), ec)) {
            print(removed);
            return 0;
        }
        // TRY returns from the lambda, not from run, so a failed drop is handed to with_store,
        // whose return value becomes the exit code.
        return with_store(args[1], [&](db::Connection& conn) -> Result<json::Value> {
            TRY(memory_search::drop_model_answers(conn, args[2]));
            return removed;
        });
    }
    return usage_error("models");
}

// The text is only what usage shows; the accepted names and counts live in run, so a new
// subcommand needs both.
const ToolCommand models_command{
    "models",
    "catalogue | find ID | gguf FILE | hub-repo ANSWER.json | list DIR | unusable DIR | import DIR FILE… | label DIR ID [TEXT] | remove DIR ID",
    run};

}  // namespace
}  // namespace cmd_models
}  // namespace tolvar::tool
