// A name the page sends may hold a NUL byte, which the system would read
// only up to the NUL: "/picks/api.json\0/other.json" would open
// /picks/api.json. Every door of the real app that takes a file's name, and
// the developer tool's call of one, refuses the whole name in one kind
// instead, and nothing of the real file before the NUL is taken in.
#include <gtest/gtest.h>

#include "fixture.h"
#include "support/tool_run.h"
#include "support/wav_maker.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;

// The name of `real` with a NUL and another name after it.
std::string cut_short(const fs::path& real) {
    std::string name = real.string();
    name += '\0';
    name += "/other" + real.extension().string();
    return name;
}

class NulNames : public RunningApp {};

TEST_F(NulNames, EveryDoorRefusesANameThatANulByteCutsShort) {
    start();
    TempDir picks;
    write_file(picks.path() / "api.json", read_file(fs::path(TOLVAR_SOURCE_DIR) / "tests/fixtures/openapi/petstore-3.0.json"));
    write_file(picks.path() / "notes.txt", "Notes about the trip.");
    write_file(picks.path() / "model.gguf", read_file(tiny_chat_model()));
    write_file(picks.path() / "backup.zip", "PK not much of a backup");
    write_file(picks.path() / "talk.wav", silent_wav(1600));
    const json::Value bad_name{{"found", "bad_name"}, {"kind", "not_a_file"}};
    struct Door {
        std::string command;
        std::string key;   // the argument that names the file
        std::string file;  // under picks
        json::Value want;
        json::Value more = json::Value::object();
    };
    const std::vector<Door> doors{
        {"api_import", "path", "api.json", bad_name},
        {"chat_attach", "path", "notes.txt", bad_name},
        {"models_import", "path", "model.gguf", bad_name},
        {"backup_import", "archivePath", "backup.zip", bad_name, {{"onProgress", channel(1)}}},
        {"capture_transcribe_recording_file", "path", "talk.wav", json::Value{{"kind", "recording_unreadable"}}},
    };
    for (const auto& door : doors) {
        json::Value args = door.more;
        args[door.key] = cut_short(picks.path() / door.file);
        EXPECT_EQ(refused(door.command, args), door.want) << door.command;
        // The real file alone is no refusal of that kind: the one above is the NUL's.
        args[door.key] = (picks.path() / door.file).string();
        auto real = call(door.command, args);
        EXPECT_TRUE(real.ok || real.value != door.want) << door.command << " " << real.value;
    }
    // Only the real picks came in, each once.
    EXPECT_EQ(ok("apis_list")["apis"].size(), 1u);
    EXPECT_EQ(ok("models_installed").size(), 1u);

    // The developer tool's call carries the NUL as JSON's \u0000 and is refused alike.
    const json::Value args{{"path", cut_short(picks.path() / "api.json")}};
    ASSERT_NE(args.dump().find("\\u0000"), std::string::npos) << args.dump();
    auto run = run_tool(fmt::format("ipc-call {} api_import {}", shell_quote(app->ipc_dir().string()), shell_quote(args.dump())));
    EXPECT_NE(run.text.find(R"("found":"bad_name")"), std::string::npos) << run.text;
    EXPECT_EQ(ok("apis_list")["apis"].size(), 1u);
}

}  // namespace
}  // namespace tolvar::testing
