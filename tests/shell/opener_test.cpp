// The page's link service: only https addresses reach the desktop's opener,
// and only from the main window.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ipc/window_services.h"
#include "shell/system_opener.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace json = tolvar::json;
using tolvar::testing::TempDir;
using namespace std::chrono_literals;
using tolvar::shell::system_opener::is_https_link;

TEST(SystemOpener, OnlyOneLinePrintableHttpsAddressesCount) {
    for (const auto& [url, ok] : std::vector<std::pair<std::string, bool>>{
             {"https://example.org/licence", true},
             {"HTTPS://Example.org", true},
             {"https://example.org/a?b=c#d", true},
             {"http://example.org", false},
             {"file:///etc/passwd", false},
             {"javascript:alert(1)", false},
             {"mailto:a@b.c", false},
             {"https://", false},
             {"https:///path", false},
             {"https://-x.example", false},
             {"https://a.example/ b", false},
             {"https://a.example/\nb", false},
             {std::string("https://a.example/\xff"), false},
             {" https://a.example", false},
         })
        EXPECT_EQ(is_https_link(url), ok) << url;
}

// An opener in a folder of our own on PATH writes what it was given.
class OpenUrlService : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path script = folder / "xdg-open";
        // The script writes under a temporary name and then renames, because wait_opened() looks
        // only for the file's existence and could otherwise read it half written. printf '%s' adds
        // no newline, so the text compares exactly.
        std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > \"" << (folder / "opened.tmp").string() << "\"\nmv \""
                              << (folder / "opened.tmp").string() << "\" \"" << opened.string() << "\"\n";
        fs::permissions(script, fs::perms::owner_all);
        // The old PATH stays behind the folder, since the script itself still has to find mv.
        saved = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (folder.path().string() + ":" + saved).c_str(), 1);
    }
    void TearDown() override { ::setenv("PATH", saved.c_str(), 1); }

    tolvar::ipc::ServiceAnswer ask(std::string_view window, const std::string& url) {
        return run(window, "plugin:opener|open_url", json::Value{{"url", url}});
    }
    // The callback fills a local by reference, so the service must answer before
    // run_framework_service returns; with no answer by then, a default-made one is returned.
    static tolvar::ipc::ServiceAnswer run(std::string_view window, std::string_view service, const json::Value& args) {
        tolvar::ipc::ServiceAnswer got;
        tolvar::ipc::run_framework_service(nullptr, window, service, args, [&](tolvar::ipc::ServiceAnswer a) { got = std::move(a); });
        return got;
    }

    // The opener is a separate process, so its file is polled for up to 5 seconds. If it never
    // appears, the stream fails to open and the result is an empty string, which fails the
    // caller's comparison.
    std::string wait_opened() {
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (!fs::exists(opened) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
        std::ifstream in(opened);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    TempDir folder;
    // Initialised from folder, so it must stay declared after it.
    fs::path opened = folder / "opened";
    std::string saved;
};

TEST_F(OpenUrlService, TheMainWindowOpensAnHttpsAddressAndNothingElse) {
    for (const std::string bad : {"http://example.org", "file:///etc/passwd", "-https://x"}) {
        auto answer = ask("main", bad);
        EXPECT_FALSE(answer.ok) << bad;
        EXPECT_EQ(answer.value, json::Value("invalid args for command plugin:opener|open_url: only https addresses open"));
    }
    // The address is one the main window may open, so only the window's name can cause this
    // refusal.
    auto other = ask("quick-ask", "https://example.org/licence");
    EXPECT_FALSE(other.ok);
    EXPECT_EQ(other.value, json::Value("Command plugin:opener|open_url not allowed by ACL"));

    // The refused calls started nothing: the one address the opener sees is the good one.
    auto answer = ask("main", "https://example.org/licence");
    EXPECT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(wait_opened(), "https://example.org/licence");
}

TEST_F(OpenUrlService, TheMainWindowOpensAFolderAndNeverAFile) {
    const fs::path file = folder / "chat.md";
    std::ofstream(file) << "# chat\n";
    const std::string refused = "invalid args for command plugin:opener|open_path: only an existing folder opens";
    // One path for each reason to refuse: a file that does exist, a path that is not absolute, and
    // an absolute path with nothing there.
    for (const std::string& bad : {file.string(), std::string("relative/folder"), (folder / "missing").string()}) {
        auto answer = run("main", "plugin:opener|open_path", json::Value{{"path", bad}});
        EXPECT_FALSE(answer.ok) << bad;
        EXPECT_EQ(answer.value, json::Value(refused)) << bad;
    }
    auto other = run("quick-ask", "plugin:opener|open_path", json::Value{{"path", folder.path().string()}});
    EXPECT_EQ(other.value, json::Value("Command plugin:opener|open_path not allowed by ACL"));

    auto answer = run("main", "plugin:opener|open_path", json::Value{{"path", folder.path().string()}});
    EXPECT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(wait_opened(), folder.path().string());
}

}  // namespace
