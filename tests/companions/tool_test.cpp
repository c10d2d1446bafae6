// The developer tool's inference and embedding commands, run as a program;
// extraction, answers and embeddings on the real engine with tiny models.
#include <gtest/gtest.h>

#include <cmath>

#include "companion_rig.h"
#include "engine/embedding.h"
#include "inference/answer.h"
#include "inference/subprocess.h"
#include "inference/verification.h"
#include "json.h"
#include "settings/store.h"
#include "support/migrated_store.h"
#include "support/temp_dir.h"

// POSIX asks the program to declare this variable itself, so no header is relied on for it.
extern char** environ;

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Our environment (the keyring's session included) and the engine program.
std::vector<std::string> tool_environment() {
    std::vector<std::string> env;
    // The environment array ends with a null pointer, which is what stops the loop. Whole
    // NAME=value entries are copied, so the child gets strings of its own.
    for (char** entry = environ; *entry; ++entry) env.emplace_back(*entry);
    env.push_back("TOLVAR_LLAMA_SERVER=" + engine_program().string());
    return env;
}

// Runs tolvar-core with these arguments and returns the JSON on the first line of its output. When
// find meets no newline it gives npos, and substr then takes the whole text. A run that cannot
// start or outlasts 180 seconds, or a line that does not parse, fails the test and yields an empty
// value. The checks are EXPECT because ASSERT cannot be used in a function that returns a value,
// so callers go on and must check the shape of what they read.
json::Value run_tool(std::vector<std::string> args, int expected_status) {
    auto run = inference::subprocess::output_with_timeout(
        {(fs::path(TOLVAR_BINARY_DIR) / "tools" / "tolvar-core").string(), std::move(args), tool_environment()},
        180000ms);
    EXPECT_TRUE(run);
    if (!run) return {};
    EXPECT_EQ(run->status, expected_status) << run->stderr_text;
    auto value = json::parse(run->stdout_text.substr(0, run->stdout_text.find('\n')));
    EXPECT_TRUE(value) << run->stdout_text;
    return value ? *value : json::Value{};
}

TEST(InferenceTool, VerifiesAndSelectsPrintingJson) {
    TempDir dir;
    write_file(dir / "picked.gguf", "GGUF weights");
    const std::string digest = inference::engine::hash_file(dir / "picked.gguf").value();
    EXPECT_EQ(run_tool({"inference", "verify", (dir / "picked.gguf").string(), digest}, 0)["sha256"], digest);
    // A digest that does not match gives status 1, and the answer carries the file's real digest
    // rather than the one asked for.
    EXPECT_EQ(run_tool({"inference", "verify", (dir / "picked.gguf").string(), std::string(64, '0')}, 1)["mismatch"],
              digest);
    EXPECT_EQ(run_tool({"inference", "verify", (dir / "missing").string(), digest}, 1)["unreadable"], true);

    // The data folder does not exist yet at this point; selecting has to create it and place the
    // file there under the fixed name model.gguf.
    auto stored = run_tool({"inference", "select", (dir / "data").string(), (dir / "picked.gguf").string(), digest}, 0);
    EXPECT_EQ(stored["name"], "Granite-4.1-3B");
    EXPECT_EQ(read_file(dir / "data" / "model.gguf"), "GGUF weights");
    auto refused =
        run_tool({"inference", "select", (dir / "data").string(), (dir / "picked.gguf").string(), std::string(64, '1')}, 1);
    EXPECT_EQ(refused["kind"], "model_selection_rejected");
}

// A data folder whose "model.gguf" is the tiny chat model, with settings
// that give it `ctx` and two threads (every core crawls on a busy machine).
struct QualifiedFolder {
    // The folder must exist before the model is copied and the store opened in it. The connection
    // is local, so it is closed before a test starts the tool on the same database.
    explicit QualifiedFolder(std::uint32_t ctx) {
        fs::create_directories(data);
        fs::copy_file(tiny_model("qualified-chat.gguf", "chat"), data / "model.gguf");
        // Tests hand this digest to the tool after --expect; it is taken from the copy that the
        // tool will read.
        digest = inference::engine::hash_file(data / "model.gguf").value();
        auto conn = open_migrated_store(data / "tolvar.sqlite3");
        settings::ModelSettings model;
        model.ctx_size = ctx;
        model.threads = 2;
        EXPECT_TRUE(settings::SettingsStore(conn).set_model_settings("granite-4.1-3b", model));
    }
    // Declared before data, because members are initialised in this order and data is built from
    // dir. The digest is filled in by the constructor body.
    TempDir dir;
    fs::path data = dir / "data";
    std::string digest;
};

// Euclidean length, used to check that embeddings are unit vectors: 3 and 4 give 5, and an empty
// array gives 0.
double length_of(const json::Value& vector) {
    double sum = 0;
    for (const auto& v : vector) sum += v.get<double>() * v.get<double>();
    return std::sqrt(sum);
}

TEST(InferenceTool, ExtractsAndAnswersOnTheQualifiedModel) {
    QualifiedFolder folder(2048);
    const std::string data = folder.data.string();
    // Test builds ship no qualified file: without its digest nothing is configured.
    auto unconfigured = run_tool({"inference", "extract", data, "I keep bees."}, 1);
    EXPECT_EQ(unconfigured["kind"], "inference_unavailable") << unconfigured.dump();

    const std::string document = "I moved to Lisbon in 2021. My sister Ana works at the harbour.";
    auto extracted = run_tool({"inference", "extract", data, document, "--expect", folder.digest}, 0);
    // The tiny model's output is not predictable, so the test pins the shape of the answer and not
    // its content. The shape is asserted first because the loop below depends on it.
    ASSERT_TRUE(extracted["candidates"].is_array()) << extracted.dump();
    ASSERT_TRUE(extracted["discarded_count"].is_number_unsigned()) << extracted.dump();
    // Whatever the tiny model proposed, every kept quote lies in the document.
    for (const auto& candidate : extracted["candidates"]) {
        // A span is written as start:end. For this document of 62 bytes, 0:26 would cover the
        // first sentence with its full stop. An end equal to the size is allowed, so 0:62 passes
        // too, while 10:63 would fail.
        const std::string span = candidate["source_span"];
        const auto colon = span.find(':');
        ASSERT_NE(colon, std::string::npos) << span;
        EXPECT_LE(std::stoul(span.substr(0, colon)), std::stoul(span.substr(colon + 1)));
        EXPECT_LE(std::stoul(span.substr(colon + 1)), document.size());
    }

    // A memory is passed as one argument, its id and its text parted by a tab; the id is what
    // comes back in cited_ids.
    auto grounded = run_tool({"inference", "answer", data, "What do I drink?", "mem-1\tYou like tea", "--expect",
                              folder.digest},
                             0);
    ASSERT_TRUE(grounded["text"].is_string()) << grounded.dump();
    // Either it cites the one memory it was given, or it is the fixed sentence.
    if (grounded["cited_ids"].empty()) {
        EXPECT_EQ(grounded["text"], inference::unsupported_answer_text);
    } else {
        EXPECT_EQ(grounded["cited_ids"], json::Value::array({"mem-1"}));
    }
    // With --general no memory is handed over, so there is nothing that could be cited and the
    // list must be empty.
    auto general = run_tool({"inference", "answer", data, "Why is the sea salty?", "--general", "--expect", folder.digest}, 0);
    ASSERT_TRUE(general["text"].is_string()) << general.dump();
    EXPECT_EQ(general["cited_ids"], json::Value::array());
}

TEST(InferenceTool, AnAnswerWithoutRoomIsTheFixedSentence) {
    // The question and memory are the same as in the test above; only the context shrinks, from
    // 2048 to 256, and that alone brings on the refusal.
    QualifiedFolder folder(256);
    auto refused = run_tool(
        {"inference", "answer", folder.data.string(), "What do I drink?", "mem-1\tYou like tea", "--expect", folder.digest},
        0);
    // The tool still ends with status 0: a prompt that does not fit is reported as an ordinary
    // answer with its own sentence, not as an error.
    EXPECT_EQ(refused["text"], inference::prompt_too_large_text) << refused.dump();
    EXPECT_EQ(refused["cited_ids"], json::Value::array());
}

TEST(EngineTool, EmbedsADocumentAndAQuery) {
    TempDir dir;
    const fs::path active = dir / "data" / "models" / "active";
    const std::string data = (dir / "data").string();
    // Asked before the model file is put in place, so the same command shows both the refusal and,
    // further down, the result.
    auto missing = run_tool({"engine", "embed", data, "the harbour"}, 1);
    EXPECT_EQ(missing["error"], "provider unavailable: the embedding model nomic-embed-text-v1.5 is not installed");

    fs::create_directories(active);
    fs::copy_file(tiny_model("embed-320.gguf", "embed", {"--width", "320"}),
                  active / (std::string(engine::embedding_model_id) + ".gguf"));
    auto out = run_tool({"engine", "embed", data, "the lighthouse keeper walked the harbour wall", "harbour wall"}, 0);
    EXPECT_EQ(out["model"], engine::embedding_model_id);
    ASSERT_EQ(out["document"].size(), 256u) << out.dump();
    ASSERT_EQ(out["query"].size(), 256u) << out.dump();
    // Cutting a unit vector from 320 to 256 values generally makes it shorter than 1, so this
    // holds only if the length is restored after the cut.
    EXPECT_NEAR(length_of(out["document"]), 1.0, 1e-5);
    EXPECT_NEAR(length_of(out["query"]), 1.0, 1e-5);
    EXPECT_NE(out["document"], out["query"]);
}

}  // namespace
}  // namespace tolvar::testing
