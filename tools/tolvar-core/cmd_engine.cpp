// engine choose|preflight|load|warm|embed: drive the engine host on a data
// folder from a shell, printing JSON. `load … --say TEXT` also streams one
// reply, one JSON line per event; `embed DIR TEXT [QUERY]` gives the
// embedding engine's vector of TEXT as a stored document (and of QUERY as a
// search query).
#include <iostream>

#include "command.h"
#include "engine/embedding.h"
#include "engine/host.h"
#include "engine/warm.h"
#include "host_for_tool.h"
#include "store_for_tool.h"

namespace tolvar::tool {
namespace cmd_engine {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A reply to --say is cut here: a test model may never end on its own.
constexpr std::uint32_t say_token_limit = 64;

// The embedding engine the app runs over DIR's models/active folder.
int run_embed(const std::string& dir, const std::string& document, const std::optional<std::string>& query) {
    const auto program = engine_program();
    if (!program) return print_error("Tolvar's engine is missing from this install. Reinstall Tolvar to fix it.");
    const std::string id(engine::embedding_model_id);
    auto embedding = engine::EmbeddingEngine::create(*program, fs::path(dir) / "models" / "active" / (id + ".gguf"), id);
    auto stored = embedding->document_vector(document);
    if (!stored) return print_error(stored.error().message());
    json::Value out = json::Value::object();
    out["model"] = embedding->model_id();
    out["document"] = *stored;
    // The child is running now, so a query can be embedded too.
    if (query) {
        auto asked = embedding->query_vector(*query);
        out["query"] = asked ? json::Value(*asked) : json::Value();
    }
    print(out);
    embedding->stop();
    return 0;
}

// Every stream event as one JSON line.
class PrintingSink final : public providers::StreamSink {
public:
    void event(providers::StreamEvent event) override {
        json::Value line = json::Value::object();
        if (event.is<providers::StreamEvent::Text>()) {
            line["text"] = event.as<providers::StreamEvent::Text>().piece;
        } else if (event.is<providers::StreamEvent::Reasoning>()) {
            line["reasoning"] = event.as<providers::StreamEvent::Reasoning>().piece;
        } else if (event.is<providers::StreamEvent::Finished>()) {
            line["finished"] = event.as<providers::StreamEvent::Finished>().reason.debug_text();
        } else if (event.is<providers::StreamEvent::Failed>()) {
            line["failed"] = event.as<providers::StreamEvent::Failed>().error.message();
        } else {
            return;
        }
        print(line);
    }
};

int run_engine(const Args& args) {
    if (args.size() < 2) return usage_error("engine");
    const auto& verb = args[0];
    const auto& dir = args[1];
    if (verb == "embed") {
        if (args.size() != 3 && args.size() != 4) return usage_error("engine");
        return run_embed(dir, args[2], args.size() == 4 ? std::optional(args[3]) : std::nullopt);
    }
    auto db = open_shared_store(dir);
    if (!db) return print_error(db.error());
    auto rig = make_host_rig(dir, *db);
    auto& host = *rig.host;
    int status = 0;

    if (verb == "choose" && args.size() <= 3) {
        auto chosen = host.choose_model(args.size() == 3 ? std::optional(args[2]) : std::nullopt);
        if (!chosen) return print_error(chosen.error());
        json::Value out = json::Value::object();
        out["model"] = *chosen;
        print(out);
    } else if (verb == "preflight" && args.size() == 3) {
        auto answer = host.preflight(args[2]);
        if (!answer) return print_error(answer.error());
        print(answer->to_json());
    } else if (verb == "load" && (args.size() == 3 || (args.size() == 5 && args[3] == "--say"))) {
        if (auto loaded = host.load(args[2]); !loaded) {
            status = print_error(loaded.error());
        } else {
            print(host.state_view().to_json());
            if (args.size() == 5) {
                providers::ChatRequest request;
                request.model = args[2];
                request.messages.push_back(providers::ChatMessage::make(providers::Role::user, args[4]));
                request.max_tokens = say_token_limit;
                PrintingSink sink;
                auto outcome = host.provider()->stream(std::move(request), sink, providers::CancelPair{});
                if (!outcome) status = 1;
            }
        }
    } else if (verb == "warm" && args.size() == 3) {
        engine::Warmer warmer(rig.host, host.provider(), *db);
        warmer.board()->add_listener([](const engine::WarmEvent& event) { print(event.to_json()); });
        auto outcome = warmer.warm(args[2], [] { return false; });
        if (!outcome) {
            status = print_error(outcome.error());
        } else {
            json::Value out = json::Value::object();
            out["outcome"] = std::string(engine::text(*outcome));
            print(out);
        }
    } else {
        return usage_error("engine");
    }
    host.unload();
    return status;
}

const ToolCommand engine_command{"engine",
                                 "choose DIR [MODEL] | preflight DIR MODEL | load DIR MODEL [--say TEXT] | warm DIR MODEL"
                                 " | embed DIR TEXT [QUERY]",
                                 run_engine};

}  // namespace

}  // namespace cmd_engine
}  // namespace tolvar::tool
