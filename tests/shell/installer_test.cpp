// The update's last steps on real folders: a package unpacked with tar, the
// new "Tolvar.app" swapped in for a stand-in running one, and its program
// started detached; and every refusal leaving the running folder as it was.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/core.h>

#include "inference/subprocess.h"
#include "install/installer.h"
#include "support/temp_dir.h"

namespace tolvar::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::write_file;

// A bundle whose program, once started, writes its version next to marker.
void make_bundle(const fs::path& bundle, const std::string& version, const fs::path& marker) {
    fs::create_directories(bundle / "bin");
    write_file(bundle / "version", version);
    write_file(bundle / "bin" / "tolvar", "#!/bin/sh\necho " + version + " > '" + marker.string() + "'\n");
    fs::permissions(bundle / "bin" / "tolvar", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// A gzip tar of what `top` holds, made with the system's tar.
fs::path pack(const fs::path& top, const fs::path& package) {
    auto made = inference::subprocess::output_with_timeout(
        {"tar", {"-czf", package.string(), "-C", top.string(), "."}}, 30s);
    EXPECT_TRUE(made && made->status == 0);
    return package;
}

struct Layout {
    testing::TempDir dir;
    fs::path apps = dir / "apps";
    fs::path running = apps / "Tolvar.app";
    fs::path updates = dir / "updates";
    fs::path marker = dir / "started";
    Layout() {
        make_bundle(running, "1.0", marker);
        fs::create_directories(updates);
    }
    TolvarInstaller installer() const { return TolvarInstaller(running / "bin" / "tolvar", "1.0"); }
    std::vector<std::string> beside() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(apps)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST(Installer, SwapsTheNewAppInAndStartsItOnce) {
    Layout l;
    fs::create_directories(l.dir / "new");
    make_bundle(l.dir / "new" / "Tolvar.app", "2.0", l.marker);
    auto package = pack(l.dir / "new", l.updates / "Tolvar-2.0.tar.gz");
    // Leftovers of an interrupted install are cleared first.
    make_bundle(l.apps / old_name, "0.9", l.marker);
    write_file(l.apps / staging_name, "a stray file");

    auto installed = l.installer().install(package, "2.0");
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(read_file(l.running / "version"), "2.0");
    EXPECT_EQ(l.beside(), std::vector<std::string>{"Tolvar.app"});
    EXPECT_FALSE(fs::exists(l.updates / fmt::format("extract-{}", ::getpid())));
    struct stat st{};
    ASSERT_EQ(::stat((l.running / "bin" / "tolvar").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR) << "cp -a keeps the program runnable";

    ASSERT_TRUE(launch_installed());
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(l.marker) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(read_file(l.marker), "2.0\n") << "the new build's program ran";
    auto again = launch_installed();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "no installed package to start");
}

TEST(Installer, RefusalsLeaveTheRunningAppAsItWas) {
    Layout l;
    write_file(l.updates / "broken.tar.gz", "this is not an archive");
    fs::create_directories(l.dir / "empty" / "docs");
    write_file(l.dir / "empty" / "docs" / "readme.txt", "no app here");
    auto no_app = pack(l.dir / "empty", l.updates / "no-app.tar.gz");
    fs::create_directories(l.dir / "good");
    make_bundle(l.dir / "good" / "Tolvar.app", "2.0", l.marker);
    auto good = pack(l.dir / "good", l.updates / "good.tar.gz");

    auto text = [](std::expected<void, std::string> r) { return r ? std::string("installed") : r.error(); };
    EXPECT_EQ(text(l.installer().install(l.updates / "broken.tar.gz", "2.0")), "the package could not be unpacked");
    EXPECT_EQ(text(l.installer().install(no_app, "2.0")), "no .app in the package");
    EXPECT_EQ(text(l.installer().install("package.tar.gz", "2.0")), "the package has no folder");
    // A build tree: no ".app" folder above the program.
    EXPECT_EQ(text(TolvarInstaller(l.dir / "build" / "app" / "tolvar", "1.0").install(good, "2.0")), "this app has no bundle");
    EXPECT_EQ(text(TolvarInstaller().install(good, "2.0")), "this app has no bundle") << "the test program's own path";

    // The signature binds the bytes, not the feed's version: an older signed
    // build offered as newer, or one no newer than this one, stays out.
    EXPECT_EQ(text(l.installer().install(good, "3.0")), "the package holds version \"2.0\", not a newer \"3.0\"");
    EXPECT_EQ(text(TolvarInstaller(l.running / "bin" / "tolvar", "2.0").install(good, "2.0")),
              "the package holds version \"2.0\", not a newer \"2.0\"");
    EXPECT_EQ(text(TolvarInstaller(l.running / "bin" / "tolvar", "2.1").install(good, "2.0")),
              "the package holds version \"2.0\", not a newer \"2.0\"");
    EXPECT_FALSE(fs::exists(l.updates / fmt::format("extract-{}", ::getpid()))) << "nothing unpacked stays";

    EXPECT_EQ(read_file(l.running / "version"), "1.0");
    EXPECT_EQ(l.beside(), std::vector<std::string>{"Tolvar.app"});
    EXPECT_EQ(text(launch_installed()), "no installed package to start");
}

TEST(Installer, TheBundleIsTheNearestAppFolderAbove) {
    EXPECT_EQ(bundle_of("/opt/Tolvar.app/bin/tolvar"), fs::path("/opt/Tolvar.app"));
    EXPECT_EQ(bundle_of("/opt/Outer.app/lib/Tolvar.app/tolvar"), fs::path("/opt/Outer.app/lib/Tolvar.app"));
    EXPECT_EQ(bundle_of("/opt/Tolvar.app"), fs::path("/opt/Tolvar.app"));
    EXPECT_EQ(bundle_of("/home/me/src/build/app/tolvar"), std::nullopt);
    EXPECT_EQ(bundle_of("tolvar"), std::nullopt);
}

}  // namespace
}  // namespace tolvar::install
