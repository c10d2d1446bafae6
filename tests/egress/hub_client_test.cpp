#include <gtest/gtest.h>

#include "egress/gated_fixture.h"
#include "models/hub_client.h"

namespace tolvar::egress {
namespace {

using models::HubClient;
namespace sentences = models::hub_sentences;

CoreError said(std::string_view reason) { return errors::ModelOperation{std::string(reason)}; }

struct HubClientFixture : GatedFixture {
    HubClient client{shared_gated};
    void answer(std::function<HubReply(const HubRequest&)> handler) { hub.set_handler(std::move(handler)); }
};

TEST_F(HubClientFixture, SearchSentencesAndEditedWords) {
    answer([](const HubRequest&) { return testing::json_reply(testing::hub_fixture("search.json")); });
    EXPECT_EQ(client.search_with_text("   "), std::unexpected(said(sentences::length)));
    EXPECT_EQ(client.search_with_text(std::string(101, 'q')), std::unexpected(said(sentences::length)));
    EXPECT_TRUE(hub.requests().empty());

    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += "語";
    window->then(ConsentDecision::allow_once);
    auto found = client.search_with_text(hundred);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->text, hundred);
    EXPECT_FALSE(found->hits.empty());

    window->then(ConsentDecision::edit, "phi 4");
    window->then(ConsentDecision::allow_once);
    auto edited = client.search_with_text("qwen");
    ASSERT_TRUE(edited);
    EXPECT_EQ(edited->text, "phi 4");
    EXPECT_EQ(to_json(*edited)["text"], "phi 4");

    window->then(ConsentDecision::deny);
    EXPECT_EQ(client.search_with_text("qwen"), std::unexpected(CoreError(errors::ConsentDeclined{})));
    hub_search_on = false;
    EXPECT_EQ(client.search_with_text("qwen"), std::unexpected(CoreError(errors::NotInThisBuild{"hub_search"})));
    EXPECT_EQ(CoreError(errors::NotInThisBuild{"hub_search"}).message(), "This is not in this build.");
}

TEST_F(HubClientFixture, RepositoryAnswersAndTheirSentences) {
    std::string reply;
    answer([&](const HubRequest&) { return testing::json_reply(reply); });
    EXPECT_EQ(client.repo("Qwen"), std::unexpected(said(sentences::repository_name)));
    EXPECT_TRUE(hub.requests().empty());

    reply = testing::hub_fixture("repo-single.json");
    auto files = client.repo("Qwen/Qwen3-8B-GGUF");
    ASSERT_TRUE(files) << files.error().message();
    EXPECT_FALSE(files->files.empty());

    const std::vector<std::pair<std::string, std::string_view>> bad = {
        {testing::hub_fixture("repo-gated.json"), sentences::account},
        {testing::hub_fixture("repo.html"), sentences::not_understood},
        {"[]", sentences::not_understood},
        {std::string(models::JsonSink::most_bytes + 1, ' '), sentences::too_large},
    };
    for (const auto& [body, sentence] : bad) {
        reply = body;
        EXPECT_EQ(client.repo("Qwen/Qwen3-8B-GGUF"), std::unexpected(said(sentence))) << sentence;
    }

    models::JsonSink sink;
    ASSERT_TRUE(sink.begin(false, std::nullopt));
    EXPECT_TRUE(sink.chunk(std::string(models::JsonSink::most_bytes, 'x')));
    EXPECT_EQ(sink.chunk("y"), std::unexpected(FetchError::Stopped));
    EXPECT_EQ(sink.body.size(), models::JsonSink::most_bytes);
    ASSERT_TRUE(sink.begin(false, std::nullopt));
    EXPECT_TRUE(sink.body.empty());
}

TEST_F(HubClientFixture, ASyncSurvivesALostBucketAndStopsAtAnUnrecordableOne) {
    answer([](const HubRequest& r) {
        if (r.target.find("author=unsloth") != std::string::npos) return testing::json_reply("busy", 500);
        bool trending = r.target.find("sort=trendingScore") != std::string::npos;
        return testing::json_reply(testing::hub_fixture(trending ? "bucket-trending.json" : "bucket-downloads.json"));
    });
    auto synced = client.sync_catalogue();
    ASSERT_TRUE(synced) << synced.error().message();
    EXPECT_FALSE(synced->empty());
    // Bucket 1, then 2-14 (no fourth author in this build), bucket 7 failed.
    EXPECT_EQ(hub.requests().size(), 1u + 12u);
    EXPECT_EQ(rows().size(), 13u);

    hub.clear_requests();
    exec("CREATE TRIGGER no_likes BEFORE INSERT ON network_event WHEN NEW.detail = 'hub catalogue: likes' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_EQ(client.sync_catalogue(), std::unexpected(CoreError(errors::NetworkLedgerUnwritable{})));
    // Bucket 1 and the rest of its batch (2, 4, 5) went out; nothing after.
    EXPECT_EQ(hub.requests().size(), 4u);

    exec("DROP TRIGGER no_likes");
    ASSERT_TRUE(ledger->set_prefs({.block_all = true}));
    EXPECT_EQ(client.sync_catalogue(), std::unexpected(CoreError(errors::NetworkBlocked{})));
}

}  // namespace
}  // namespace tolvar::egress
