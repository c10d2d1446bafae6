// The bounded helpers and the backup marks, in process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/ranges.h>

#include "backup/backup_flag.h"
#include "chat_app/chat_app.h"
#include "support/migrated_store.h"
#include "support/planted.h"
#include "support/scripted_server.h"
#include "support/prerequisite.h"
#include "support/temp_dir.h"
#include "support/within_seconds.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(BoundedCall, AnswersTheValueInTimeAndNothingAfterTheBudget) {
    EXPECT_EQ(chat_app::bounded_call("quick", 2000ms, [] { return 7; }), 7);
    // Both flags are shared and captured by value because the step outlives its call: after the
    // 100 ms budget it still loops on them, and plain locals caught by reference could be gone by
    // then.
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto late = chat_app::bounded_call("stuck", 100ms, [release, ended] {
        while (!release->load()) std::this_thread::sleep_for(5ms);
        ended->store(true);
        return 1;
    });
    EXPECT_FALSE(late);
    EXPECT_FALSE(ended->load()) << "the step is left running, not joined";
    release->store(true);
    // The wait is bounded at 200 rounds of 5 ms, about one second, so a step that never ends fails
    // the check below instead of hanging the test.
    for (int i = 0; i < 200 && !ended->load(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(ended->load());
}

TEST(BoundedGroup, RunsStepsInParallelAndLeavesOverrunsBehind) {
    std::atomic<int> done{0};
    auto release = std::make_shared<std::atomic<bool>>(false);
    std::vector<chat_app::BoundedStep> steps;
    // Steps a and b borrow the local counter by reference, which holds only because their 50 ms
    // ends well within the 400 ms budget. Step c never ends by itself, so it owns a share of its
    // flag instead.
    steps.push_back({"a", [&] { std::this_thread::sleep_for(50ms), ++done; }});
    steps.push_back({"b", [&] { std::this_thread::sleep_for(50ms), ++done; }});
    steps.push_back({"c", [release] { while (!release->load()) std::this_thread::sleep_for(5ms); }});
    auto start = std::chrono::steady_clock::now();
    chat_app::bounded_group(std::move(steps), 400ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms) << "waits for the stuck step up to the budget";
    EXPECT_EQ(done.load(), 2);
    // Lets the loop of c end; its own share keeps the flag alive even if this test returns first.
    release->store(true);
}

std::string attribute(const fs::path& path) {
    char value[16] = {};
    auto n = ::getxattr(path.c_str(), backup::backup_attribute, value, sizeof value - 1);
    return n < 0 ? std::string("<none>") : std::string(value, static_cast<std::size_t>(n));
}

TEST(BackupFlags, FollowTheChoiceAndKeepModelsOut) {
    TempDir dir;
    // Probe whether this file system keeps user attributes at all.
    TOLVAR_NEEDS(::setxattr(dir.path().c_str(), "user.tolvar.probe", "1", 1, 0) == 0,
                 "the temporary folder's file system keeps no user attributes");
    // Not created here, so the first case also shows that set_exclusions makes the folder and
    // those inside it.
    auto data = dir.path() / "tolvar";
    struct Case {
        bool include;
        bool protection;
        const char* folder_mark;
    };
    // The cases share one folder, so each must replace the marks the last one left: "true" turns
    // to "false" in the second. The third shows that protection overrides include.
    for (const Case& c : {Case{true, false, "true"}, Case{false, false, "false"}, Case{true, true, "false"}}) {
        SCOPED_TRACE(::testing::Message() << "include " << c.include << " protection " << c.protection);
        ASSERT_TRUE(backup::set_exclusions(data, c.include, c.protection));
        EXPECT_EQ(attribute(data), c.folder_mark);
        EXPECT_EQ(attribute(data / "source-documents"), c.folder_mark);
        EXPECT_EQ(attribute(data / "models"), "false");
        // The tag file goes with the "false" mark: absent in the first case, present in the other
        // two. The std::string makes this compare text, not pointers.
        EXPECT_EQ(fs::exists(data / "CACHEDIR.TAG"), std::string(c.folder_mark) == "false");
        EXPECT_TRUE(fs::exists(data / "models" / "CACHEDIR.TAG"));
        EXPECT_FALSE(fs::exists(data / "model.gguf")) << "a missing model file is skipped, not made";
    }
    // The mask leaves just the nine permission bits, which must be 0700.
    EXPECT_EQ(fs::status(data / "models").permissions() & fs::perms::all, fs::perms::owner_all);
    // Now that the file exists it must be marked "false", even with the choice that marks the data
    // folder "true".
    write_file(data / "model.gguf", "x");
    ASSERT_TRUE(backup::set_exclusions(data, true, false));
    EXPECT_EQ(attribute(data / "model.gguf"), "false");
    EXPECT_TRUE(read_file(data / "models" / "CACHEDIR.TAG").starts_with("Signature: 8a477f597d28d172789f06886806bc55"));
}

// Anything but a file at the backup tag's name keeps nothing out of backups:
// a FIFO, a folder, a link to a device or a socket there is named at once,
// never waited on or written through, and left as it was.
TEST(BackupFlags, AnythingButAFileAtTheTagsNameIsNamedAtOnce) {
    for (const auto& kind : planted_kinds()) {
        TempDir dir;
        const fs::path tag = dir.path() / "CACHEDIR.TAG";
        kind.plant(tag);
        // The time limit matters for kinds such as a FIFO, where a plain open for writing blocks
        // until a reader comes. The lambda yields true only if set fails and its error names the
        // tag.
        EXPECT_TRUE(finishes_within(10, [&] {
            backup::linux_flag::SystemFlag flag;
            auto set = flag.set(dir.path(), true);
            return !set && set.error().find("CACHEDIR.TAG is a") != std::string::npos;
        })) << kind.name;
        struct stat st{};
        // lstat looks at the entry itself; stat would follow a planted link and report on its
        // target.
        EXPECT_TRUE(::lstat(tag.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) << kind.name << " is left as it was";
    }
}

}  // namespace
}  // namespace tolvar::testing

namespace tolvar::testing {
namespace {

// A chat service sink that keeps each event's text.
class Events final : public chat::service::ChatEventSink {
public:
    void send(chat::service::ChatEvent event) override {
        // Events can arrive while the test is polling has(), so both take the lock.
        std::lock_guard lock(mutex);
        texts.push_back(chat::service::to_json_text(event));
    }
    bool has(const std::string& needle) {
        std::lock_guard lock(mutex);
        return std::ranges::any_of(texts, [&](const std::string& t) { return t.find(needle) != std::string::npos; });
    }
    std::mutex mutex;
    std::vector<std::string> texts;
};

// The erase's reopening lets go of the erased chat servers: the registry
// keeps only this computer's provider, and a turn to a server's model that
// the store still names is refused here rather than sent with the old key.
TEST(EraseReopen, TheErasedChatServersLeaveTheRegistryAndTheirTurnsAreRefused) {
    TempDir dir;
    const fs::path root = dir.path() / "data";
    fs::create_directories(root);
    auto db = std::make_shared<db::ChatDb>();
    db->replace(open_migrated_store(dir.path() / "store.db"));
    auto app = std::make_shared<chat_app::ChatApp>(root, std::make_shared<startup::Store>(db));
    // Any request that did get through would be recorded and answered with a 500, so the empty
    // list checked at the end means none was sent.
    ScriptedServer server([](ScriptedConnection& c) { c.send(http_response(500, "no")); });
    auto added = db->with_conn([&](db::Connection& conn) {
        return app->servers->add(conn, {"Lab", std::string("K"), fmt::format("http://127.0.0.1:{}/v1", server.port()), {"a"}});
    });
    ASSERT_TRUE(added) << added.error().message();
    auto ids = [&] {
        // Sorted, so the comparisons don't depend on the registry's order.
        std::vector<std::string> out;
        for (const auto& id : app->providers->provider_ids()) out.push_back(std::string(id.as_str()));
        std::ranges::sort(out);
        return out;
    };
    ASSERT_EQ(ids(), (std::vector<std::string>{"cloud:lab", "local"}));

    EXPECT_EQ(app->release_for_wipe(), 0u);
    // The test deletes no rows between the release and this reopening, so Lab can leave the
    // registry while the store still knows its name.
    app->reopen_after_wipe();
    EXPECT_EQ(ids(), std::vector<std::string>{"local"});

    auto thread = app->chat->thread_create(std::nullopt, chat::ModelRefView{"cloud:lab", "a", std::nullopt}, false);
    ASSERT_TRUE(thread) << thread.error().message();
    chat::service::SendRequest request;
    request.thread_id = thread->id;
    request.text = "hello";
    auto events = std::make_shared<Events>();
    // The send itself is accepted; the refusal arrives later as an event.
    ASSERT_TRUE(app->chat->send_message(request, events, false, false, std::nullopt));
    // Waits up to 500 rounds of 10 ms, about five seconds. Stopping on "done" as well ends the
    // wait early if the turn was wrongly answered.
    for (int i = 0; i < 500 && !events->has("\"type\":\"error\"") && !events->has("\"type\":\"done\""); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(events->has("Lab is not loaded.")) << fmt::format("{}", fmt::join(events->texts, "\n"));
    EXPECT_TRUE(server.requests().empty()) << "nothing went to the erased server";
    app->shutdown();
}

}  // namespace
}  // namespace tolvar::testing
