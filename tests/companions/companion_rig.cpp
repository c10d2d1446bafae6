#include "companion_rig.h"

#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "engine/embedding.h"
#include "inference/subprocess.h"
#include "support/temp_dir.h"

namespace tolvar::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path tiny_model(const std::string& name, const std::string& kind, std::vector<std::string> extra) {
    static TempDir folder;
    static std::mutex mutex;
    static std::map<std::string, fs::path> made;
    std::lock_guard lock(mutex);
    if (auto it = made.find(name); it != made.end()) return it->second;
    const fs::path out = folder / name;
    std::vector<std::string> args{(fs::path(TOLVAR_SOURCE_DIR) / "tools" / "tiny-model" / "make-tiny-model.mjs").string(),
                                  "--kind", kind, "--out", out.string()};
    for (auto& arg : extra) args.push_back(std::move(arg));
    auto run = inference::subprocess::output_with_timeout({"node", args, std::nullopt}, 120000ms);
    if (!run || run->status != 0)
        ADD_FAILURE() << "the tiny model maker failed: " << (run ? run->stderr_text : run.error().text());
    made.emplace(name, out);
    return out;
}

fs::path engine_program() { return fs::path(TOLVAR_SOURCE_DIR) / "engine" / "tolvar-engine"; }

engine::SupervisorOptions test_supervisor_options() {
    auto options = engine::companion::supervisor_options();
    options.load_limit = 60s;
    const fs::path app = fs::path(TOLVAR_BINARY_DIR) / "app" / "tolvar";
    EXPECT_TRUE(fs::exists(app)) << "the app must be built: the engine runs behind its sitter";
    options.sitter_program = app;
    options.always_sit = true;
    return options;
}

}  // namespace tolvar::testing
