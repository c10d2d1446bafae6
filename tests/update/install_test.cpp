// The update install end to end: a package signed with Debian's minisign by
// a key made here, served by the fake hub as the update host, checked and
// handed to the app's installer, whose swapped-in stub build then starts;
// and every bad signature, download and stale file leaving nothing behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <cstdlib>
#include <thread>

#include <fmt/core.h>

#include "base64.h"
#include "durable_file.h"
#include "egress/gated_fixture.h"
#include "inference/subprocess.h"
#include "install/installer.h"
#include "support/planted.h"
#include "support/within_seconds.h"
#include "update/install.h"

namespace tolvar::update_install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = InstallOutcome::Kind;
using testing::read_file;
using testing::write_file;

// This returns void because gtest's fatal assertions need it. A failure leaves this helper but not
// its caller, so the test is marked failed and still runs on.
void run(const std::string& program, std::vector<std::string> args) {
    auto done = inference::subprocess::output_with_timeout({program, std::move(args)}, 30s);
    ASSERT_TRUE(done) << program << ": " << done.error().text();
    ASSERT_EQ(done->status, 0) << program << " failed";
}

// A minisign key pair without a password, made by minisign itself.
struct Key {
    fs::path pub, sec;
    std::string public_text() const {
        std::string text = read_file(pub);
        // Skips the key file's first line, a comment, and keeps the key. With no newline, find
        // gives npos, npos + 1 wraps to 0, and the whole text is kept.
        return std::string(egress::trim_words(text.substr(text.find('\n') + 1)));
    }
};

Key make_key(const fs::path& dir, const std::string& name) {
    Key k{dir / (name + ".pub"), dir / (name + ".key")};
    // -W makes a key without a password, so nothing prompts and the run cannot stall waiting for
    // input.
    run("minisign", {"-G", "-W", "-f", "-p", k.pub.string(), "-s", k.sec.string()});
    return k;
}

// The signature text of file by key; legacy signs the file itself.
std::string sign(const Key& key, const fs::path& file, bool legacy = false) {
    // Signing the same file again writes to the same path, so the text is read back at once and
    // callers hold strings rather than paths.
    fs::path out = file.string() + ".minisig";
    // The trusted comment is fixed because a test below searches for these exact words to alter
    // them.
    std::vector<std::string> args = {"-S", "-s", key.sec.string(), "-m", file.string(), "-x", out.string(),
                                     "-t", "tolvar test build"};
    if (legacy) args.push_back("-l");
    run("minisign", args);
    return read_file(out);
}

void make_bundle(const fs::path& bundle, const std::string& version, const fs::path& marker) {
    fs::create_directories(bundle / "bin");
    write_file(bundle / "version", version + "\n");
    // The stub program writes its own version to the marker, so the marker shows which build
    // started as well as that one did. The quotes keep a path with blanks in one piece.
    write_file(bundle / "bin" / "tolvar", "#!/bin/sh\necho " + version + " > '" + marker.string() + "'\n");
    fs::permissions(bundle / "bin" / "tolvar", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    // With an error code, a missing folder gives an empty list instead of throwing, so "no files
    // left" holds whether or not the folder was ever made.
    std::error_code error;
    for (const auto& e : fs::directory_iterator(dir, error)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class UpdateInstallOnHub : public egress::GatedFixture {
protected:
    void SetUp() override {
        GatedFixture::SetUp();
        // The key must exist before its public half goes into the environment below. That setting
        // belongs to the whole process, so TearDown removes it before another test runs.
        key = make_key(dir.path(), "maker");
        ::setenv("TOLVAR_TEST_UPDATE_KEY", key.public_text().c_str(), 1);
        make_bundle(running, "1.0", marker);
        fs::create_directories(dir / "new");
        make_bundle(dir / "new" / "Tolvar.app", "2.0", marker);
        // -C makes the archive's paths start inside new, so Tolvar.app sits at its top and no
        // temporary path gets in.
        run("tar", {"-czf", (dir / "pkg.tar.gz").string(), "-C", (dir / "new").string(), "."});
        package = read_file(dir / "pkg.tar.gz");
        // The handler asks served() at each request instead of capturing the bytes, so a test can
        // change the package between installs.
        hub.set_handler([this](const testing::HubRequest& r) {
            if (r.target == "/tolvar-2.0.tar.gz") return testing::file_reply(r, served());
            return testing::json_reply("{}", 404);
        });
    }
    void TearDown() override { ::unsetenv("TOLVAR_TEST_UPDATE_KEY"); }

    std::string served() {
        std::lock_guard lock(mutex);
        // The copy is made while the lock is held, so a later change to package cannot reach a
        // reply already being sent.
        return package;
    }
    UpdateInstall installer() {
        // The installer is given the program inside the running bundle; the app folder to swap is
        // found above it.
        return UpdateInstall(shared_gated, std::make_shared<install::TolvarInstaller>(running / "bin" / "tolvar", "1.0"),
                             updates, Platform::Linux);
    }
    UpdatePackage offer(std::string signature) {
        return {"2.0", "https://download.tolvar.app/tolvar-2.0.tar.gz", std::move(signature)};
    }

    Key key;
    fs::path running = dir / "apps" / "Tolvar.app";
    // SetUp does not make this folder. Tests that plant something make it, or its parent, first.
    fs::path updates = dir / "data" / "updates";
    fs::path marker = dir / "started";
    // Guards package, which the hub's handler reads while a test may rewrite it.
    std::mutex mutex;
    std::string package;
};

TEST_F(UpdateInstallOnHub, ASignedPackageInstallsAndItsBuildStarts) {
    const std::string signature = sign(key, dir / "pkg.tar.gz");
    auto got = installer().install(offer(signature));
    ASSERT_EQ(got.kind, Kind::Installed) << got.detail.value_or("");
    EXPECT_EQ(read_file(running / "version"), "2.0\n");
    // The download is entered under the same purpose as the look-up, and as a single row.
    EXPECT_EQ(only_row().purpose, network::NetPurpose::update_check);

    // This takes no path: it relies on the install just made in this process, so the order
    // matters.
    ASSERT_TRUE(install::launch_installed());
    // One deadline covers both waits below, ten seconds in total. The loops end quietly when it
    // passes, and the checks after them give the verdict.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(marker)) << "the new build did not start";
    // The script may not have finished writing when the file appears.
    while (read_file(marker) != "2.0\n" && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(read_file(marker), "2.0\n");
}

TEST_F(UpdateInstallOnHub, EveryBadSignatureIsRefusedAndLeavesNoFile) {
    const std::string good = sign(key, dir / "pkg.tar.gz");
    Key other = make_key(dir.path(), "other");
    const std::string by_other = sign(other, dir / "pkg.tar.gz");
    const std::string legacy = sign(key, dir / "pkg.tar.gz", true);
    std::string edited = good;
    // Both texts are 17 characters long, so just the letter case changes. The signature over the
    // package still matches; the refusal has to come from minisign's second signature, which
    // covers the trusted comment.
    edited.replace(edited.find("tolvar test build"), 17, "tolvar test BUILD");
    std::string spaced = tolvar::base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(good.data()), good.size()));
    // Line breaks inside the base64 are accepted, as the next test shows, but a space is not.
    spaced.insert(20, " ");

    struct Case {
        const char* what;
        std::string signature;
        bool change_a_byte = false;
    } cases[] = {
        {"another key", by_other},
        {"a legacy signature", legacy},
        {"an edited trusted comment", edited},
        {"base64 with a space", spaced},
        {"an empty field", "  "},
        {"not signature text", "aGVsbG8="},
        {"one changed byte", good, true},
    };
    for (const auto& c : cases) {
        {
            // The lock is released before the install starts. The handler takes the same mutex in
            // served(), so holding it across the install would leave the download waiting for
            // good. Reading the package afresh stops a changed byte carrying over to another case.
            std::lock_guard lock(mutex);
            package = read_file(dir / "pkg.tar.gz");
            // Flips one bit in the middle of the archive and leaves its size alone, so a length
            // check would not notice.
            if (c.change_a_byte) package[package.size() / 2] ^= 0x01;
        }
        EXPECT_EQ(installer().install(offer(c.signature)).kind, Kind::BadSignature) << c.what;
        EXPECT_EQ(names_in(updates), std::vector<std::string>{}) << c.what;
    }
    EXPECT_EQ(read_file(running / "version"), "1.0\n");
    EXPECT_EQ(std::string(wire_word(Kind::BadSignature)), "bad_signature");
}

TEST_F(UpdateInstallOnHub, SignatureFieldForms) {
    const fs::path file = dir / "pkg.tar.gz";
    const std::string text = sign(key, file);
    // As the feed may give it: base64 of the text, broken into lines.
    std::string b64 = tolvar::base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    // Breaks the text into lines of 60. After a newline goes in at 60, the next line starts at 61
    // and its 60 characters end at 121, hence the step of 61. The size is read again on each pass
    // because the string grows.
    for (std::size_t at = 60; at < b64.size(); at += 61) b64.insert(at, "\n");
    EXPECT_EQ(minisign_text(b64), text);
    EXPECT_TRUE(verify_package_file(file, text, key.public_text()));
    EXPECT_TRUE(verify_package_file(file, b64, key.public_text()));
    EXPECT_TRUE(verify_package_file(file, text, read_file(key.pub))) << "the key file's own form";
    // A file that cannot be read counts as not verified, and so does a key cut short.
    EXPECT_FALSE(verify_package_file(dir / "missing", text, key.public_text()));
    EXPECT_FALSE(verify_package_file(file, text, "RWQ"));
    EXPECT_FALSE(verify_package_file(file, text, built_in_public_key)) << "the maker's key signed nothing here";
}

TEST_F(UpdateInstallOnHub, FailuresDeleteThePackageAndTheInstallerSaysWhyItCannotSwap) {
    const std::string signature = sign(key, dir / "pkg.tar.gz");
    // A system package: no app folder above the program to swap.
    UpdateInstall system(shared_gated, std::make_shared<install::TolvarInstaller>(dir / "usr" / "bin" / "tolvar", "1.0"),
                         updates, Platform::Linux);
    // The signature is good here, so the failure comes from the installer, and its own message
    // must come through as the detail.
    auto got = system.install(offer(signature));
    EXPECT_EQ(got.kind, Kind::Failed);
    EXPECT_EQ(got.detail, "this app has no bundle");
    EXPECT_EQ(names_in(updates), std::vector<std::string>{});

    // The feed claims a newer version than the signed build holds.
    UpdatePackage older = offer(signature);
    // The signature covers the package's bytes, not the version the feed claims, so the mismatch
    // with the 2.0 inside has to be caught separately.
    older.version = "3.0";
    EXPECT_EQ(installer().install(older).kind, Kind::Failed);
    EXPECT_EQ(names_in(updates), std::vector<std::string>{});

    // Not found on the host, and an address on another host.
    UpdatePackage missing = offer(signature);
    missing.url = "https://download.tolvar.app/nothing-here";
    EXPECT_EQ(installer().install(missing).kind, Kind::Failed) << "a 404 is a failed download";
    UpdatePackage elsewhere = offer(signature);
    // The signature still matches these package bytes, so it is the address that must make this
    // install fail.
    elsewhere.url = "https://evil.example.com/tolvar-2.0.tar.gz";
    EXPECT_EQ(installer().install(elsewhere).kind, Kind::Failed);
    EXPECT_EQ(names_in(updates), std::vector<std::string>{});
    EXPECT_EQ(read_file(running / "version"), "1.0\n");
}

// Whatever sits at the package's own name is neither waited on nor written
// through: the install fails at once, says what it found for the page to
// word, and leaves it as it was.
TEST_F(UpdateInstallOnHub, AnythingButAFileAtThePackagesNameIsNamedAndLeft) {
    const std::string signature = sign(key, dir / "pkg.tar.gz");
    // The package's name holds the process id. The install runs in this same process, so the test
    // can work out the name and plant something there beforehand.
    const fs::path at = updates / fmt::format("update-{}.pkg", ::getpid());
    for (const auto& kind : testing::planted_kinds()) {
        SCOPED_TRACE(kind.name);
        fs::create_directories(updates);
        kind.plant(at);
        // Puts a limit of 10 seconds on the install alone; the reset right after it keeps the
        // checks below out of the timed part.
        std::optional<testing::HeldTo> held(std::in_place, 10, "an install with " + kind.name + " at the package's name");
        const auto got = installer().install(offer(signature));
        held.reset();
        EXPECT_EQ(got.kind, Kind::Failed);
        EXPECT_EQ(got.found, std::string(kind_name(kind.found)));
        struct stat st{};
        // lstat looks at the entry itself, so a link is seen as a link even if it leads to a
        // regular file. A regular file here would mean the planted entry had been replaced.
        EXPECT_TRUE(::lstat(at.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) << "left as it was";
        // Clears the name for the next kind. remove_all deletes a link without following it.
        fs::remove_all(at);
    }
    EXPECT_EQ(read_file(running / "version"), "1.0\n");
}

// The updates folder is the data folder's own: a link at it, wherever it
// leads, takes no package, and is left as it stands.
TEST_F(UpdateInstallOnHub, ALinkAtTheUpdatesFolderTakesNoPackage) {
    const std::string signature = sign(key, dir / "pkg.tar.gz");
    testing::TempDir elsewhere;
    write_file(elsewhere / fmt::format("update-{}.pkg", ::getpid()), "a file of someone else's");
    // The name fits the sweep's pattern and two hours is past its one-hour limit, so a sweep that
    // followed the link would delete this file.
    fs::last_write_time(elsewhere / fmt::format("update-{}.pkg", ::getpid()), fs::file_time_type::clock::now() - 2h);
    // Just the parent is made, because the link itself has to stand where the updates folder would
    // be.
    fs::create_directories(updates.parent_path());
    fs::create_directory_symlink(elsewhere.path(), updates);
    const auto got = installer().install(offer(signature));
    EXPECT_EQ(got.kind, Kind::Failed);
    EXPECT_EQ(read_file(elsewhere / fmt::format("update-{}.pkg", ::getpid())), "a file of someone else's")
        << "neither swept nor written through";
    EXPECT_TRUE(fs::is_symlink(updates));
    EXPECT_EQ(read_file(running / "version"), "1.0\n");
    EXPECT_TRUE(hub.requests().empty()) << "nothing fetched";
}

TEST(UpdatePackageFile, HoldsAtMostItsLimit) {
    testing::TempDir dir;
    const fs::path path = dir / "update-1.pkg";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    PackageFile file(fd, 10);
    // Eleven announced bytes are refused against a limit of ten, and the file can still begin
    // again with a length that fits.
    EXPECT_FALSE(file.begin(false, 11));
    ASSERT_TRUE(file.begin(false, 10));
    ASSERT_TRUE(file.chunk("0123456789")) << "exactly the limit is written";
    EXPECT_FALSE(file.chunk("x"));
    ASSERT_TRUE(file.begin(true, std::nullopt));
    EXPECT_EQ(file.written(), 10u) << "a resumed body keeps what was written";
    // A body that is not resumed must empty the file as well as go back to its start; otherwise
    // the two new bytes would leave ab23456789 behind.
    ASSERT_TRUE(file.begin(false, std::nullopt));
    ASSERT_TRUE(file.chunk("ab"));
    ::close(fd);
    EXPECT_EQ(read_file(path), "ab") << "a fresh body starts the file again";
    // 512 MiB: 512 x 1024 x 1024 bytes.
    EXPECT_EQ(PackageFile::default_limit, 536870912u);
}

TEST(UpdateSweep, DeletesOnlyPackagesOverAnHourOld) {
    testing::TempDir dir;
    const auto now = fs::file_time_type::clock::now();
    struct File {
        const char* name;
        // Taken off the current time below, so a negative age gives a file dated in the future,
        // which is kept.
        std::chrono::seconds age;
        bool kept;
    } files[] = {
        {"update-123.pkg", 2h, false},
        {"update-124.pkg", 30min, true},
        {"update-125.pkg", -1h, true},  // in the future
        {"notes.pkg", 2h, true},
        {"update-126.tar", 2h, true},
    };
    for (const auto& f : files) {
        write_file(dir / f.name, "x");
        fs::last_write_time(dir / f.name, now - f.age);
    }
    auto folder = durable_file::Folder::open(dir.path());
    ASSERT_TRUE(folder);
    // The sweep works on the opened folder's descriptor rather than a path. A file goes when both
    // its name and its age fit: notes.pkg is old enough but has the wrong name, and update-124.pkg
    // has the right name but is 30 minutes old.
    sweep_stale(folder->fd());
    for (const auto& f : files) EXPECT_EQ(fs::exists(dir / f.name), f.kept) << f.name;
}

}  // namespace
}  // namespace tolvar::update_install
