/*
 * Pins down what a failed chat reply tells the person, how a chat title is cut from a text, and
 * how an instruction is joined to a question. The failure tests are tables: each row's error goes
 * through Failure::from, and the resulting code and text must match exactly. A row whose wording
 * belongs to the error type takes it from message() and so checks only that it is passed on;
 * literal rows fix the words themselves. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "chat/service/failure.h"
#include "chat/service/service.h"
#include "engine/locator.h"

namespace tolvar::chat::service {
namespace {

using PE = providers::ProviderError;

TEST(ReplyFailure, FromCoreErrors) {
    struct Case {
        CoreError error;
        // The view points at string literals, which outlive the table.
        std::string_view code;
        std::string text;
    };
    // An engine reason that starts with "system:" comes out bare, even with nothing after the
    // colon, while "syst" lacks the colon and gets the full sentence. The memory row puts the
    // model reference last because it may hold a colon itself: after the first four colons,
    // "org/m:q4" is still whole.
    const std::vector<Case> cases = {
        {errors::ContextTooSmall{900, 512}, "context", "this message needs 900 tokens but the model window leaves 512"},
        {errors::InstructionsTooLong{5319, 4056}, "instructions_too_long",
         "the assistant's instructions need 5319 tokens but the model window leaves 4056"},
        {errors::SummaryFailed{"no model"}, "summary", CoreError(errors::SummaryFailed{"no model"}).message()},
        {errors::EngineFailure{"system:"}, "engine", "system:"},
        {errors::EngineFailure{"system:busy"}, "engine", "system:busy"},
        {errors::EngineFailure{"syst"}, "engine", CoreError(errors::EngineFailure{"syst"}).message()},
        {errors::MemoryTight{"org/m:q4", 6442450944, 4294967296, 1073741824}, "memory_tight",
         "memory-tight:6442450944:4294967296:1073741824:org/m:q4"},
        {errors::UnsupportedModel{"mamba", "not supported"}, "model_type", "mamba"},
        {errors::StoreUnavailable{}, "store", CoreError(errors::StoreUnavailable{}).message()},
        {CoreError::storage("disk"), "store", CoreError::storage("disk").message()},
    };
    for (const auto& c : cases) {
        auto f = Failure::from(c.error);
        EXPECT_EQ(f.code, c.code) << c.text;
        EXPECT_EQ(f.text, c.text);
        EXPECT_FALSE(f.continuable);
    }
    // The "syst" row compares against message() itself, so the opening words are fixed here.
    EXPECT_TRUE(CoreError(errors::EngineFailure{"syst"}).message().starts_with("the chat engine is not ready: "));
}

TEST(ReplyFailure, AMissingEngineProgramGetsTheReinstallSentence) {
    const std::string reason = "tolvar-engine was not found in /opt/tolvar/lib";
    // Checks the premise first: if this reason were not recognised as a missing engine, the text
    // check below would fail without saying why.
    ASSERT_TRUE(engine::is_missing_engine_reason(reason));
    auto f = Failure::from(CoreError(errors::EngineFailure{reason}));
    EXPECT_EQ(f.code, "engine");
    EXPECT_EQ(f.text, "Tolvar's engine is missing from this install. Reinstall Tolvar to fix it.");
}

TEST(ReplyFailure, FromProviderErrors) {
    struct Case {
        PE error;
        std::string_view code;
        std::string text;
    };
    // "system:asleep" passes through bare as Unavailable but keeps its "connection error: " prefix
    // as Connection. A rate limit with no delay leaves out the retry part; with 30 it ends in
    // "retry in 30 s".
    const std::vector<Case> cases = {
        {PE::Unavailable{"no model"}, "unavailable", "provider unavailable: no model"},
        {PE::Unavailable{"system:asleep"}, "unavailable", "system:asleep"},
        {PE::Busy{}, "busy", "another answer is being written"},
        {PE::Http{500, "oops"}, "http", "HTTP 500: oops"},
        {PE::Connection{"system:asleep"}, "io", "connection error: system:asleep"},
        {PE::Protocol{"bad"}, "protocol", "protocol error: bad"},
        {PE::UnknownModel{"m"}, "model", "unknown model: m"},
        {PE::Unreachable{"dns"}, "offline", "provider not reachable: dns"},
        {PE::KeyRejected{401}, "key_rejected", "the provider rejected the API key (HTTP 401)"},
        {PE::RateLimited{std::nullopt}, "rate_limited", "the provider is rate limiting requests"},
        {PE::RateLimited{30}, "rate_limited", "the provider is rate limiting requests, retry in 30 s"},
        {PE::NothingSent{providers::SendRefusal::Blocked}, "refused",
         PE(PE::NothingSent{providers::SendRefusal::Blocked}).message()},
    };
    for (const auto& c : cases) {
        auto f = Failure::from(c.error);
        EXPECT_EQ(f.code, c.code) << c.text;
        EXPECT_EQ(f.text, c.text);
        EXPECT_FALSE(f.continuable);
    }
    EXPECT_TRUE(Failure::from(PE::NothingSent{providers::SendRefusal::Blocked}).text.starts_with("nothing was sent: "));
}

TEST(FallbackTitle, Table) {
    // A title takes at most six words from the first line that has any, with runs of spaces made
    // one and closing marks dropped; a text without words gives "New chat". Longer results are cut
    // to 47 characters plus the ellipsis: five ten-letter words make 54 characters, so four words
    // with their spaces (44) and "abc" remain.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"one two three four five six seven eight nine ten", "one two three four five six"},
        {"Can you help me plan a trip, please?", "Can you help me plan a"},
        {"What is this?", "What is this"},
        {"?!... ---", "New chat"},
        {"", "New chat"},
        {"  \n\t ", "New chat"},
        {"***\r\n  hello   world!  \nlater", "hello world"},
        {"Ünïcödé wörds ñ", "Ünïcödé wörds ñ"},
        {"日本語のテキスト", "日本語のテキスト"},
        {"٣ apples", "٣ apples"},
        {std::string(60, 'a'), std::string(47, 'a') + "…"},
        {"abcdefghij abcdefghij abcdefghij abcdefghij abcdefghij", "abcdefghij abcdefghij abcdefghij abcdefghij abc…"},
        // The cut never separates a base letter from its combining marks.
        {std::string(46, 'a') + "e\u0301\u0301x", std::string(46, 'a') + "…"},
        // Nor leaves a joiner at the end, nor starts the dropped part with one.
        // A joiner between letters is no picture: it is dropped, not counted.
        {std::string(46, 'a') + "\u200d" + "bcd", std::string(46, 'a') + "b…"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(fallback_title(in), want) << in;
}

TEST(JoinWithInstruction, AbsentOrBlankInstructionLeavesTheText) {
    // A blank instruction counts as none, so no empty lines trail the text. A real one is trimmed
    // at both ends and follows after one empty line.
    EXPECT_EQ(join_with_instruction("q", std::nullopt), "q");
    EXPECT_EQ(join_with_instruction("q", "  \n"), "q");
    EXPECT_EQ(join_with_instruction("q", "  be brief \n"), "q\n\nbe brief");
}

}  // namespace
}  // namespace tolvar::chat::service
