#include <gtest/gtest.h>

#include "commands/app.h"
#include "ipc/failure.h"
#include "ipc/payload.h"
#include "startup/state.h"

namespace tolvar::ipc {
namespace {

TEST(ErrorEncoding, CoreErrorsHaveSortedSnakeCaseMembers) {
    struct Case {
        CoreError error;
        std::string wire;
    };
    const Case cases[] = {
        {errors::TooLong{10, 12}, R"({"actual_chars":12,"kind":"too_long","max_chars":10})"},
        {errors::Cancelled{}, R"({"kind":"cancelled"})"},
        {errors::ConsentDeclined{}, R"({"kind":"consent_declined"})"},
        {errors::Tier1Rejected{SensitiveKind::payment_card_number}, R"({"class":"payment_card_number","kind":"tier1_rejected"})"},
        {errors::MemoryKindMismatch{"m1", MemoryKind::sourced_fact}, R"({"current_kind":"sourced_fact","kind":"memory_kind_mismatch","memory_id":"m1"})"},
        {errors::LocalApiPortTaken{1337}, R"({"kind":"local_api_port_taken","port":1337})"},
        {errors::StorageFailure{""}, R"({"detail":"","kind":"storage_failure"})"},
        {errors::WriteBlocked{"Tolvar is still starting"}, R"({"kind":"write_blocked","reason":"Tolvar is still starting"})"},
        {errors::AudioTranscribeFailed{{AudioTranscribeError::Reason::engine_failed, "no tensor", 0}},
         R"({"kind":"audio_transcribe_failed","reason":{"message":"no tensor","reason":"engine_failed"}})"},
        {errors::AudioTranscribeFailed{{AudioTranscribeError::Reason::too_long, "", 600}},
         R"({"kind":"audio_transcribe_failed","reason":{"max_seconds":600,"reason":"too_long"}})"},
        {errors::ToolRefused{ToolRefusalCode::not_waiting, "x"}, R"({"code":"not_waiting","detail":"x","kind":"tool_refused"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::dump(encode_failure(c.error)), c.wire);
}

TEST(ErrorEncoding, TextAndRecordFailures) {
    EXPECT_EQ(json::dump(encode_failure(TextFailure{"Command x not found"})), R"("Command x not found")");
    json::Value record = json::Value::object();
    record["needed_bytes"] = 2;
    record["kind"] = "not_enough_memory";
    record["available_bytes"] = 1;
    EXPECT_EQ(json::dump(encode_failure(RecordFailure{record})),
              R"({"available_bytes":1,"kind":"not_enough_memory","needed_bytes":2})");
}

TEST(Payload, KeepsRepeatedMembersForTheDecoderToRefuse) {
    auto v = parse_payload(R"({"a":1,"a":2,"b":{"c":[1,{"d":true,"d":false}]}})");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->size(), 3u);
    EXPECT_EQ((*v)["b"]["c"][1].size(), 2u);
    EXPECT_FALSE(parse_payload("{\"a\":"));
    EXPECT_FALSE(parse_payload("[1,2] x"));
}

TEST(Payload, AHalfOfASurrogatePairArrivesAsTheReplacementCharacter) {
    struct Case {
        std::string payload;
        std::string text;
    };
    const std::vector<Case> cases = {
        {R"({"text":"a\ud800b"})", "a\xEF\xBF\xBD" "b"},
        {R"({"text":"\udc00"})", "\xEF\xBF\xBD"},
        {R"({"text":"\uD800\u0041"})", "\xEF\xBF\xBD" "A"},
        {R"({"text":"x\ud800"})", "x\xEF\xBF\xBD"},
        {R"({"text":"\ud800\ud800\udc00"})", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
        {R"({"text":"\ud83d\ude00 ok"})", "\xF0\x9F\x98\x80 ok"},
        {R"({"text":"\\ud800"})", "\\ud800"},
        {R"({"text":"\"\ud800\""})", "\"\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) {
        auto v = parse_payload(c.payload);
        ASSERT_TRUE(v) << c.payload;
        EXPECT_EQ((*v)["text"].get<std::string>(), c.text) << c.payload;
    }
    // The member names and the rest of the message are untouched.
    auto call = parse_payload(R"({"id":4,"cmd":"chat_send","args":{"threadId":"t","text":"hi \ud83d"}})");
    ASSERT_TRUE(call);
    EXPECT_EQ((*call)["id"], 4);
    EXPECT_EQ((*call)["args"]["text"], "hi \xEF\xBF\xBD");
}

TEST(Decode, NumbersFollowTheirType) {
    auto parse = [](const char* t) { return *parse_payload(t); };
    EXPECT_EQ(decode<std::uint32_t>(parse("7")).value(), 7u);
    EXPECT_EQ(decode<std::uint32_t>(parse("-1")).error().text(), "invalid value: integer `-1`, expected u32");
    EXPECT_EQ(decode<std::uint8_t>(parse("256")).error().text(), "invalid value: integer `256`, expected u8");
    EXPECT_EQ(decode<std::uint32_t>(parse("1.5")).error().text(), "invalid type: floating point `1.5`, expected u32");
    EXPECT_EQ(decode<std::int64_t>(parse("-9")).value(), -9);
    EXPECT_EQ(decode<double>(parse("3")).value(), 3.0);
    EXPECT_EQ(decode<double>(parse("\"3\"")).error().text(), "invalid type: string \"3\", expected f64");
    EXPECT_EQ(decode<ByteArray>(parse("[0,255]")).value().data, (std::vector<std::uint8_t>{0, 255}));
    EXPECT_EQ(decode<ByteArray>(parse("[0,256]")).error().text(), "invalid value: integer `256`, expected u8");
    EXPECT_EQ(decode<std::vector<std::string>>(parse("[\"a\",1]")).error().text(),
              "invalid type: integer `1`, expected a string");
}

TEST(Decode, UnitEnumerations) {
    const std::vector<std::string_view> variants = {"plain_text", "markdown", "pdf_text_layer"};
    auto parse = [](const char* t) { return *parse_payload(t); };
    EXPECT_EQ(decode_unit_enum(parse("\"markdown\""), variants).value(), 1u);
    EXPECT_EQ(decode_unit_enum(parse(R"({"pdf_text_layer":null})"), variants).value(), 2u);
    EXPECT_EQ(decode_unit_enum(parse("\"docx\""), variants).error().text(),
              "unknown variant `docx`, expected one of `plain_text`, `markdown`, `pdf_text_layer`");
    EXPECT_EQ(decode_unit_enum(parse(R"({"a":null,"b":null})"), variants).error().text(),
              "invalid value: map, expected map with a single key");
    EXPECT_EQ(decode_unit_enum(parse("3"), variants).error().text(), "invalid type: integer `3`, expected string or map");
}

TEST(StartupState, DropExtractionRunKeepsOtherRowsInOrder) {
    using startup::interrupted_operations::InterruptedOperation;
    using startup::interrupted_operations::OperationType;
    auto report = startup::StartupReport::starting_report({});
    report.interrupted_operations = std::vector<InterruptedOperation>{
        {"1", OperationType::extraction_run, "doc", "a", "t", "t", std::nullopt},
        {"2", OperationType::forget, "doc", "a", "t", "t", std::nullopt},
        {"3", OperationType::extraction_run, "doc", "b", "t", "t", "Doc"},
        {"4", OperationType::extraction_run, "other", "b", "t", "t", std::nullopt},
    };
    startup::Startup s("/data", report);
    s.drop_extraction_run("doc");
    auto rows = std::get<std::vector<InterruptedOperation>>(s.report().interrupted_operations);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, "2");
    EXPECT_EQ(rows[1].id, "4");

    report.interrupted_operations = std::string("no such table");
    s.set_report(report);
    s.drop_extraction_run("doc");
    EXPECT_TRUE(s.report().interrupted_read_failed());
}

TEST(StartupState, ReportJsonMembersInReplyOrder) {
    auto report = startup::StartupReport::starting_report({startup::EngineOutcome::Kind::version_mismatch, "b9999", ""});
    auto v = report.to_json();
    std::vector<std::string> names;
    for (auto it = v.begin(); it != v.end(); ++it) names.push_back(it.key());
    EXPECT_EQ(names, (std::vector<std::string>{"already_running", "lock_unavailable", "disk_space", "schema",
                                               "interrupted_operations", "forget_resume", "export_resume", "engine",
                                               "custody", "starting"}));
    EXPECT_EQ(json::dump(v["engine"]), R"({"kind":"version_mismatch","installed":"b9999"})");
    EXPECT_EQ(json::dump(v["disk_space"]), R"({"status":"unknown"})");
    EXPECT_TRUE(v["schema"].is_null());
}

TEST(BuildFacts, CommitAndLossyPaths) {
    auto info = commands::build_commit("1.2.3");
    EXPECT_EQ(info["build"], "unknown");
    auto commit = info["commit"].get<std::string>();
    EXPECT_EQ(commit.size(), 40u);
    EXPECT_EQ(commit.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace tolvar::ipc
