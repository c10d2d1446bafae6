// inference verify|select|extract|answer: prove a model file against a
// digest, store a picked file as a data folder's qualified "model.gguf", or
// read a document and answer a question on that folder's qualified model,
// printing JSON.
#include <iostream>

#include "command.h"
#include "host_for_tool.h"
#include "inference/answer.h"
#include "inference/extraction.h"
#include "inference/qualified_model.h"
#include "inference/verification.h"
#include "options.h"
#include "store_for_tool.h"

namespace tolvar::tool {
namespace cmd_inference {

namespace {

namespace ie = inference::engine;

json::Value answer_json(const inference::LocalAnswer& answer) {
    json::Value out = json::Value::object();
    out["text"] = answer.text;
    out["cited_ids"] = answer.cited_ids;
    return out;
}

// extract DIR DOCUMENT | answer DIR QUESTION [ITEM…] | answer DIR QUESTION --general
int run_on_model(const Args& args) {
    auto parsed = parse_args(Args(args.begin() + 1, args.end()), {"general"});
    const auto& pos = parsed.positional;
    const bool general = parsed.options.contains("general");
    if (pos.size() < 2 || (args[0] == "extract" && (pos.size() != 2 || general)) || (general && pos.size() != 2))
        return usage_error("inference");
#if TOLVAR_TEST_HOOKS
    // No qualified file ships with test builds: the test names the digest.
    if (auto expect = parsed.option("expect")) inference::test_hooks::set_expected_digest(*expect);
#endif
    auto db = open_shared_store(pos[0]);
    if (!db) return print_error(db.error());
    AttachedHost attached(pos[0], *db);
    if (args[0] == "extract") {
        auto out = inference::extract(pos[1]);
        if (!out) return print_error(out.error());
        std::cout << out->to_json() << std::endl;
        return 0;
    }
    auto answer = general ? inference::answer_general(pos[1])
                          : inference::answer(pos[1], std::vector<std::string>(pos.begin() + 2, pos.end()));
    if (!answer) return print_error(answer.error());
    print(answer_json(*answer));
    return 0;
}

int run_inference(const Args& args) {
    if (args.size() >= 3 && args[0] == "verify") {
        // verify PATH SHA256 [--no-trust]
        const bool trust = !(args.size() >= 4 && args[3] == "--no-trust");
        auto proof = ie::verify_model_file(args[1], "model", args[2], trust);
        json::Value out = json::Value::object();
        if (proof) {
            out["verified"] = true;
            out["sha256"] = proof->sha256;
        } else if (const auto* mismatch = std::get_if<ie::Mismatch>(&proof.error())) {
            out["verified"] = false;
            out["mismatch"] = mismatch->actual;
        } else {
            out["verified"] = false;
            out["unreadable"] = true;
        }
        print(out);
        return proof ? 0 : 1;
    }
    if (args.size() >= 4 && args[0] == "select") {
        // select DATA_DIR SOURCE SHA256
        auto stored = inference::select_qualified_model(args[2], inference::DataPaths::under(args[1]), args[3]);
        if (!stored) {
            print(stored.error().to_json());
            return 1;
        }
        json::Value out = json::Value::object();
        out["name"] = stored->name;
        out["sha256"] = stored->sha256;
        print(out);
        return 0;
    }
    if (!args.empty() && (args[0] == "extract" || args[0] == "answer")) return run_on_model(args);
    return usage_error("inference");
}

const ToolCommand command{"inference",
                          "verify PATH SHA256 [--no-trust] | select DATA_DIR SOURCE SHA256 | extract DATA_DIR DOCUMENT"
                          " | answer DATA_DIR QUESTION [ID<TAB>TEXT…] | answer DATA_DIR QUESTION --general",
                          run_inference};

}  // namespace

}  // namespace cmd_inference
}  // namespace tolvar::tool
