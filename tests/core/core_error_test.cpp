/*
 * Checks that one error value gives two renderings, a JSON object for programs and a sentence for
 * people, and that errors from SQLite, JSON parsing and the system turn into the same type.
 * Specific error structs convert implicitly into CoreError, which is how the tables and
 * assignments here build them. The last test follows such an error through TRY, which hands it to
 * the caller of the enclosing function.
 */
#include <gtest/gtest.h>

#include "core_error.h"
#include "regular_file.h"

namespace tolvar {
namespace {

using namespace errors;

struct Case {
    CoreError error;
    // Compared as text, so key order and the lack of spaces are part of what is fixed.
    std::string json;
    std::string message;
};

TEST(CoreError, RendersSentenceAndJsonForm) {
    // The two forms can differ in wording: a memory kind is "sourced_fact" in JSON and
    // "SourcedFact" in the sentence. A nested reason sits in its own object, and its empty text is
    // left out, so the recording row shows just "too_long" and the 30 seconds. Where an error
    // carries a detail sentence, as a refused tool does, that sentence is the whole message.
    const Case cases[] = {
        {TooLong{100, 120}, R"({"kind":"too_long","max_chars":100,"actual_chars":120})",
         "content is 120 characters, over the 100-character limit"},
        {EmptyContent{}, R"({"kind":"empty_content"})", "content must not be empty"},
        {LocalApiPortTaken{8080}, R"({"kind":"local_api_port_taken","port":8080})",
         "another app is already using port 8080. Choose another port and try again."},
        {Tier1Rejected{SensitiveKind::payment_card_number}, R"({"kind":"tier1_rejected","class":"payment_card_number"})",
         "Tolvar doesn't keep a payment card number. Nothing was saved."},
        {WriteBlocked{"Tolvar is still starting"}, R"({"kind":"write_blocked","reason":"Tolvar is still starting"})",
         "writing is blocked: Tolvar is still starting"},
        {MemoryKindMismatch{"m1", MemoryKind::sourced_fact},
         R"({"kind":"memory_kind_mismatch","memory_id":"m1","current_kind":"sourced_fact"})",
         "memory m1 is SourcedFact; a correction cannot change its kind"},
        {Duplicate{"m2", "2025-01-01T00:00:00.000Z"},
         R"({"kind":"duplicate","memory_id":"m2","effective_from":"2025-01-01T00:00:00.000Z"})",
         "an identical active memory already exists (m2)"},
        {AudioTranscribeFailed{{AudioTranscribeError::Reason::too_long, "", 30}},
         R"({"kind":"audio_transcribe_failed","reason":{"reason":"too_long","max_seconds":30}})",
         "the recording could not be turned into words: the recording is longer than 30 seconds"},
        {ToolRefused{ToolRefusalCode::every_call_needs_approval, "Ask first."},
         R"({"kind":"tool_refused","code":"every_call_needs_approval","detail":"Ask first."})", "Ask first."},
        {NotAFile{NotRegularKind::fifo}, R"({"kind":"not_a_file","found":"fifo"})", "that is a FIFO, not a file"},
        {NotAFile{NotRegularKind::folder}, R"({"kind":"not_a_file","found":"folder"})", "that is a folder, not a file"},
        {BackupUnreadable{BackupFault::not_archive, "this file is not a Tolvar backup archive."},
         R"({"kind":"backup_unreadable","fault":"not_archive","detail":"this file is not a Tolvar backup archive."})",
         "this file is not a Tolvar backup archive."},
        {EngineFailure{"the model's model file m.gguf is a FIFO", "model", "m.gguf", "fifo"},
         R"({"kind":"engine_failure","reason":"the model's model file m.gguf is a FIFO","file_role":"model","file":"m.gguf","found":"fifo"})",
         "the chat engine is not ready: the model's model file m.gguf is a FIFO"},
        {NotInThisBuild{"schedules"}, R"({"kind":"not_in_this_build","feature":"schedules"})",
         "This is not in this build."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::dump(c.error.to_json()), c.json);
        EXPECT_EQ(c.error.message(), c.message);
    }
}

TEST(CoreError, MemoryTightShowsGibibytesWithOneDecimal) {
    // Sizes are divided by 2^30 although the text says GB; by 10^9 this one would read 5.4. One
    // byte less still rounds to 5.0, so the sentence can show the same number for need and free.
    const std::uint64_t five_gib = 5ULL << 30;
    CoreError exact = MemoryTight{"Qwen", five_gib, five_gib - 1, 2ULL << 30};
    EXPECT_EQ(exact.message(),
              "memory is tight for Qwen: it needs about 5.0 GB and 5.0 GB is free right now, which leaves less "
              "than 2.0 GB for your other apps");
}

TEST(CoreError, ConversionsBecomeStorageFailure) {
    CoreError from_sql = db::SqliteError{26, "file is not a database"};
    // Stops here if the type is wrong, because the next line dereferences the pointer that as
    // returns.
    ASSERT_TRUE(from_sql.is<StorageFailure>());
    EXPECT_EQ(from_sql.as<StorageFailure>()->detail, "file is not a database (code 26)");

    CoreError with_position = json::JsonError{"expected value", 2, 5};
    EXPECT_EQ(with_position.as<StorageFailure>()->detail, "expected value at line 2 column 5");
    CoreError without_position = json::JsonError{"missing field `samples`", 0, 0};
    EXPECT_EQ(without_position.as<StorageFailure>()->detail, "missing field `samples`");

    // A std::error_code converts too, and its system message becomes the detail.
    CoreError io = std::make_error_code(std::errc::no_such_file_or_directory);
    EXPECT_EQ(io.as<StorageFailure>()->detail, "No such file or directory");

    auto invalid = CoreError::invalid_setting("font_size", "must be 10 to 24");
    // The sentence names the setting and says the old value stands before giving the reason.
    EXPECT_EQ(invalid.message(), "setting font_size was not changed: must be 10 to 24");
    EXPECT_EQ(invalid.kind(), "invalid_setting");
}

TEST(CoreError, TryPropagatesAndYieldsValues) {
    // Both lambdas return Result<int>, so the conditional below has one type and calls just the
    // one it picks.
    auto fails = []() -> Result<int> { return std::unexpected(CoreError(EmptyContent{})); };
    auto succeeds = []() -> Result<int> { return 4; };
    auto caller = [&](bool fail) -> Result<int> {
        // On success TRY yields the plain int, 4, which doubles to 8. On failure caller returns at
        // this point and the multiplication is never reached, so the function using TRY must
        // itself return a Result.
        int v = TRY(fail ? fails() : succeeds());
        return v * 2;
    };
    EXPECT_EQ(caller(false).value(), 8);
    // The error's kind arrives unchanged, not wrapped in another.
    EXPECT_EQ(caller(true).error().kind(), "empty_content");
}

}  // namespace
}  // namespace tolvar
