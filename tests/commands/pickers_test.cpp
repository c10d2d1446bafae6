// The picker commands in the running app: the folder grant and the
// clipboard read under Xvfb.
#include <gtk/gtk.h>

#include "fixture.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using PickerCommands = RunningApp;

json::Value chat_refusal(std::string_view reason) {
    return json::Value{{"kind", "invalid_chat_operation"}, {"reason", reason}};
}

TEST_F(PickerCommands, GrantsOnlyRealFoldersOutsideTheAppsOwn) {
    start();
    EXPECT_TRUE(ok("pickers_folder_get").is_null());
    TempDir outside;
    fs::create_directories(outside / "real");
    fs::create_symlink(outside / "real", outside / "link");
    write_file(outside / "file.txt", "x");
    const std::string real = fs::canonical(outside / "real").string();

    EXPECT_EQ(ok("pickers_folder_set", {{"path", (outside / "link").string()}}), real);
    struct Case {
        std::string path;
        std::string_view reason;
    };
    for (const Case& c : {Case{(outside / "file.txt").string(), "that is not a folder"},
                          Case{(outside / "missing").string(), "that folder cannot be opened"},
                          Case{std::string("/tmp\0/x", 7), "that folder cannot be opened"},
                          Case{"/", "the whole file system cannot be granted"},
                          Case{data().string(), "that folder holds Tolvar's own data"},
                          Case{(data() / "logs").string(), "that folder holds Tolvar's own data"}}) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(refused("pickers_folder_set", {{"path", c.path}}), chat_refusal(c.reason));
        EXPECT_EQ(ok("pickers_folder_get"), real) << "the old grant stays";
    }
    EXPECT_EQ(ok("pickers_folder_set", {{"path", home.path().string()}}), fs::canonical(home.path()).string())
        << "a wider folder holding the data folder is accepted";
    EXPECT_TRUE(ok("pickers_folder_set", {{"path", nullptr}}).is_null());
    EXPECT_TRUE(ok("pickers_folder_get").is_null());
}

// Serves this process's clipboard while the app reads it.
json::Value read_clipboard_while_serving(tool::IpcClient& client) {
    auto id = client.send("pickers_clipboard_read");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        while (gtk_events_pending()) gtk_main_iteration();
        if (auto reply = client.wait(id, 10ms)) return reply->ok ? reply->value : json::Value("refused");
    }
    return json::Value("no answer");
}

TEST_F(PickerCommands, ReadsTheFirst8000CharactersOfTheClipboard) {
    start();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    std::string text = "  ";
    for (int i = 0; i < 10'000; ++i) text += (i % 2 ? "é" : "a");
    text += "\n";
    gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
    auto answer = read_clipboard_while_serving(*client);
    ASSERT_TRUE(answer.is_string()) << answer;
    std::string expected;
    for (int i = 0; i < 8'000; ++i) expected += (i % 2 ? "é" : "a");
    EXPECT_EQ(answer.get<std::string>(), expected);

    gtk_clipboard_set_text(clipboard, " \t\n ", -1);
    EXPECT_TRUE(read_clipboard_while_serving(*client).is_null());
}

}  // namespace
}  // namespace tolvar::testing
