// The quick-ask question on a chat service over a real store, in process:
// the chat it writes to is made at the first question and made again when
// the one it remembers is gone; its events reach the window's channel and
// count no running answer.
#include <gtest/gtest.h>

#include "answer/answer.h"
#include "chat_service/service_fixture.h"
#include "commands/chat.h"
#include "recording_page.h"

namespace tolvar::testing {
namespace {

using QuickAskBody = ServiceFixture;
using commands::chat::quick_ask_body;

using Page = RecordingPage;

// With no remembered chat the body makes one and reports its id in `created`; given that id back,
// it sends into the same chat and leaves `created` empty. Both calls return their message ids,
// which the checks below use to find the rows.
TEST_F(QuickAskBody, TheFirstQuestionMakesAChatAndLaterOnesStayInIt) {
    answer::install_recorder();
    // Clearing first means the empty check at the end counts just what these two questions record.
    answer::clear_recorded();
    auto page = std::make_shared<Page>();
    ipc::Channel channel(page, 9);
    std::vector<std::string> heard;
    auto hear = [&](const std::string& id) { heard.push_back(id); };
    auto first = quick_ask_body(*service, "What is the time?", channel, std::nullopt, hear);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(first->created);
    ASSERT_TRUE(settle());
    auto thread = store.thread_row(*first->created);
    EXPECT_EQ(thread.assistant_id, "tolvar") << "the default assistant";
    EXPECT_FALSE(thread.model_ref);
    EXPECT_FALSE(thread.private_);
    EXPECT_EQ(store.get(first->ids.user_message_id).thread_id, *first->created);
    EXPECT_EQ(store.get(first->ids.user_message_id).content, "What is the time?");
    EXPECT_EQ(store.get(first->ids.message_id).parent_id, first->ids.user_message_id);

    auto second = quick_ask_body(*service, "And tomorrow?", channel, first->created, hear);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_FALSE(second->created);
    ASSERT_TRUE(settle());
    EXPECT_EQ(store.get(second->ids.message_id).thread_id, *first->created);
    // The callback runs for a reused chat too, so two questions in one chat give the same id
    // twice.
    EXPECT_EQ(heard, (std::vector<std::string>{*first->created, *first->created})) << "told of its chat before each send";

    // Frames carry the event under "message". Picking the "started" ones in order proves that both
    // replies reported to this one channel.
    std::vector<std::string> starts;
    for (const auto& frame : page->frames())
        if (frame.contains("message") && frame["message"]["type"] == "started")
            starts.push_back(frame["message"]["messageId"]);
    EXPECT_EQ(starts, (std::vector<std::string>{first->ids.message_id, second->ids.message_id}));
    EXPECT_TRUE(answer::recorded().empty()) << "quick ask counts no running answer";
}

TEST_F(QuickAskBody, AGoneChatIsReplacedAndOnlyTheSecondOutcomeStands) {
    auto page = std::make_shared<Page>();
    ipc::Channel channel(page, 1);
    auto gone = store.thread();
    // Deleting a chat that did exist leaves a well-formed id with no row behind it.
    store.run([&](db::Connection& c) { return chat::ThreadStore(c).delete_thread(gone); });
    std::vector<std::string> heard;
    auto answered = quick_ask_body(*service, "Hello", channel, gone, [&](const std::string& id) { heard.push_back(id); });
    ASSERT_TRUE(answered) << answered.error().message();
    ASSERT_TRUE(answered->created);
    EXPECT_NE(*answered->created, gone);
    ASSERT_TRUE(settle());
    EXPECT_EQ(store.get(answered->ids.message_id).thread_id, *answered->created);
    // The id is passed on before the send can fail, so the listener hears the gone chat first and
    // must let the later id replace it.
    EXPECT_EQ(heard, (std::vector<std::string>{gone, *answered->created})) << "the gone chat, then the new one";

    // Any other refusal is the answer, without a new chat.
    const auto chats = store.sql_text("SELECT COUNT(*) FROM thread");
    // The remembered chat exists here and the blank text is what gets refused, so no retry follows
    // and the chat count stays put.
    auto blank = quick_ask_body(*service, "   ", channel, answered->created, [](const std::string&) {});
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error(), CoreError(errors::EmptyContent{}));
    EXPECT_EQ(store.sql_text("SELECT COUNT(*) FROM thread"), chats);
}

}  // namespace
}  // namespace tolvar::testing
