#include "support/tiny_model.h"

#include <chrono>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "inference/subprocess.h"
#include "support/temp_dir.h"

namespace tolvar::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path make_tiny_model(const std::string& name, std::vector<std::string> extra) {
    static TempDir folder;
    fs::path out = folder / name;
    std::vector<std::string> args{(fs::path(TOLVAR_SOURCE_DIR) / "tools" / "tiny-model" / "make-tiny-model.mjs").string(),
                                  "--kind", "chat", "--out", out.string()};
    for (auto& arg : extra) args.push_back(std::move(arg));
    auto made = inference::subprocess::output_with_timeout({"node", args, std::nullopt}, 120000ms);
    if (!made || made->status != 0) {
        ADD_FAILURE() << "the tiny model maker failed: " << (made ? made->stderr_text : made.error().text());
    }
    return out;
}

fs::path make_tiny_vision_model(const std::string& name) { return make_tiny_model(name, {"--kind", "vision"}); }

void write_tiny_projector(const fs::path& out, const std::string& alter, const std::string& grid,
                          const std::string& options) {
    const auto maker = fs::path(TOLVAR_SOURCE_DIR) / "tools" / "tiny-model" / "make-tiny-model.mjs";
    const std::string script = "import { writeFileSync } from 'node:fs';"
                               "import { makeTinyProjector } from " + nlohmann::json(maker.string()).dump() + ";"
                               "writeFileSync(process.argv[1], makeTinyProjector({ alter: " + alter + ", grid: " + grid +
                               (options.empty() ? "" : ", " + options) + " }));";
    auto made = inference::subprocess::output_with_timeout(
        {"node", {"--input-type=module", "-e", script, out.string()}, std::nullopt}, 60000ms);
    if (!made || made->status != 0) {
        ADD_FAILURE() << "the projector maker failed: " << (made ? made->stderr_text : made.error().text());
    }
}

const fs::path& tiny_chat_model() {
    static const fs::path path = make_tiny_model("tiny-chat.gguf");
    return path;
}

const fs::path& bigger_chat_model() {
    static const fs::path path = make_tiny_model("bigger-chat.gguf", {"--layers", "8", "--width", "256"});
    return path;
}

}  // namespace tolvar::testing
