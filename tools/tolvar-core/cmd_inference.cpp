// inference verify|select: prove a model file against a digest, or store a
// picked file as a data folder's qualified "model.gguf", printing JSON.
#include "command.h"
#include "inference/qualified_model.h"
#include "inference/verification.h"

namespace tolvar::tool {

namespace {

namespace ie = inference::engine;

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
    return usage_error("inference");
}

const ToolCommand command{"inference", "inference verify PATH SHA256 [--no-trust] | select DATA_DIR SOURCE SHA256",
                          run_inference};

}  // namespace

}  // namespace tolvar::tool
