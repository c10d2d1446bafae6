// The JSON forms of the chat records and the message views of a shown path.
#include <gtest/gtest.h>

#include <limits>

#include "chat/records.h"
#include "chat/view.h"

namespace tolvar::chat {
namespace {

TEST(ChatRecordJson, MembersSortedJsonTextsAsStringsAndNulls) {
    Thread t;
    t.id = "t1";
    t.created_at = t.updated_at = "2026-01-01T00:00:00.000Z";
    // Compares the whole dump, so unset optionals must appear as null rather than be left out, and
    // the members must come in alphabetical order.
    EXPECT_EQ(json::dump(to_json(t)),
              R"({"active_leaf_id":null,"archived":false,"assistant_id":null,"created_at":"2026-01-01T00:00:00.000Z",)"
              R"("folder":null,"id":"t1","model_ref":null,"params":null,"pinned":false,"preview":null,"private":false,)"
              R"("summary":null,"summary_through_id":null,"tags":[],"title":"","updated_at":"2026-01-01T00:00:00.000Z"})");
    // Params that are present but empty give {}, which stays distinct from the null of params
    // never set.
    t.params = assistants::GenerationParams{};
    // Tags keep their order, and "A" and "a" count as two.
    t.tags = {"A", "a", "b"};
    EXPECT_EQ(to_json(t)["params"], json::Value::object());
    EXPECT_EQ(json::dump(to_json(t)["tags"]), R"(["A","a","b"])");

    Message m;
    m.id = "m1";
    m.thread_id = "t1";
    m.role = Role::assistant;
    // JSON has no way to write infinity, so the rate must come out as null; a finite 12.0 further
    // down passes through.
    m.tps = std::numeric_limits<double>::infinity();
    m.ttft_ms = 12;
    const auto v = to_json(m);
    // A member added to or dropped from the message form changes this count, so the change can't
    // go unnoticed.
    EXPECT_EQ(v.size(), 22u);
    EXPECT_EQ(v["attachments_json"], "[]");
    // The attachments stay a string holding JSON text; a reader has to parse it again to get the
    // list.
    EXPECT_TRUE(v["attachments_json"].is_string());
    EXPECT_TRUE(v["tps"].is_null());
    EXPECT_EQ(v["role"], "assistant");
    EXPECT_EQ(v["ttft_ms"], 12);
    EXPECT_EQ(v.begin().key(), "attachments_json");
    m.tps = 12.0;
    EXPECT_EQ(to_json(m)["tps"], 12.0);

    EXPECT_EQ(read_role(json::Value("tool")).value(), Role::tool);
    EXPECT_FALSE(read_role(json::Value("robot")));
    // A value that isn't a string is refused in the same way as an unknown name.
    EXPECT_FALSE(read_role(json::Value(1)));
}

TEST(ChatMessageViews, SiblingsAndTheRememberOffer) {
    auto message = [](std::string id, Role role, std::optional<std::string> finish) {
        Message m;
        m.id = std::move(id);
        m.thread_id = "t";
        m.role = role;
        m.finish = std::move(finish);
        m.content = "text";
        m.created_at = "2026-01-01T00:00:00.000Z";
        return m;
    };
    // Each entry tries one reason for or against the offer; "gone" is left out of the meta map on
    // purpose.
    const std::vector<Message> path{message("q", Role::user, std::nullopt), message("a", Role::assistant, "stop"),
                                    message("b", Role::assistant, "length"), message("c", Role::assistant, "stop"),
                                    message("gone", Role::assistant, "stop")};
    // The pair holds a position counted from one and the number of siblings. The flag says whether
    // the offer is still open, false once a memory covers the message.
    std::unordered_map<std::string, ViewMeta> meta{{"q", {{1, 1}, true}},
                                                   {"a", {{2, 3}, true}},
                                                   {"b", {{1, 1}, true}},
                                                   {"c", {{1, 1}, false}}};
    std::vector<std::optional<ModelRefView>> switches(path.size());
    const auto views = message_views(path, switches, meta);
    ASSERT_EQ(views.size(), path.size());
    EXPECT_FALSE(views[0].offer_remember) << "a user message is never offered";
    EXPECT_TRUE(views[1].offer_remember);
    // The view counts from zero, so position 2 of 3 becomes index 1 with the count still 3.
    EXPECT_EQ(views[1].sibling_index, 1u);
    EXPECT_EQ(views[1].sibling_count, 3u);
    EXPECT_FALSE(views[2].offer_remember) << "cut short by length";
    EXPECT_FALSE(views[3].offer_remember) << "a memory already covers it";
    // Without a meta entry the message counts as an only child, index 0 of 1, and gets no offer
    // although it finished with "stop".
    EXPECT_EQ(views[4].sibling_index, 0u);
    EXPECT_EQ(views[4].sibling_count, 1u);
    EXPECT_FALSE(views[4].offer_remember);
    // Path and switches are paired by position: five messages against four switches give four
    // views.
    switches.pop_back();
    EXPECT_EQ(message_views(path, switches, meta).size(), 4u) << "as long as the shorter input";
}

}  // namespace
}  // namespace tolvar::chat
