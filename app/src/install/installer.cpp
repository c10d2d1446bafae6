#include "install/installer.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <system_error>

#include <fmt/core.h>

#include "inference/subprocess.h"
#include "update/check.h"

#ifndef TOLVAR_VERSION
#define TOLVAR_VERSION "0.0.0"
#endif

namespace tolvar::install {

namespace fs = std::filesystem;
namespace sp = inference::subprocess;

namespace {

// A package is a few hundred megabytes at most; unpacking or copying it
// takes seconds, and a stuck tool must not hold the update forever.
constexpr auto tool_budget = std::chrono::minutes(10);

struct Installed {
    fs::path bundle;
    fs::path program;  // inside the bundle
};

std::mutex installed_mutex;
std::optional<Installed> installed;

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

std::string start_failure(const sp::RunError& error) {
    if (error.kind == sp::RunError::Kind::SpawnFailed) return system_text(error.os_error);
    return error.text();
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// The first line of the bundle's "version" file, trimmed; empty when missing.
std::string read_version(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) return {};
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!line.empty() && space(line.back())) line.pop_back();
    std::size_t start = 0;
    while (start < line.size() && space(line[start])) ++start;
    return line.substr(start);
}

}  // namespace

TolvarInstaller::TolvarInstaller() : running_(TOLVAR_VERSION) {
    std::error_code error;
    auto self = fs::read_symlink("/proc/self/exe", error);
    if (!error) program_ = std::move(self);
}

TolvarInstaller::TolvarInstaller(fs::path program, std::string running_version)
    : program_(std::move(program)),
      running_(running_version.empty() ? std::string(TOLVAR_VERSION) : std::move(running_version)) {}

std::optional<fs::path> bundle_of(const fs::path& program) {
    for (fs::path at = program; !at.empty(); at = at.parent_path()) {
        if (at.extension() == ".app") return at;
        if (at == at.parent_path()) break;
    }
    return std::nullopt;
}

std::expected<void, std::string> TolvarInstaller::install(const fs::path& package, std::string_view version) {
    const fs::path folder = package.parent_path();
    if (folder.empty()) return std::unexpected(std::string("the package has no folder"));

    // A build that is not in an app folder (a system package, a build tree)
    // has nothing this installer can swap: say so before unpacking anything.
    auto bundle = program_ ? bundle_of(*program_) : std::nullopt;
    if (!bundle) return std::unexpected(std::string("this app has no bundle"));

    const fs::path extract = folder / fmt::format("extract-{}", ::getpid());
    std::error_code error;
    fs::create_directories(extract, error);
    if (error) return std::unexpected(error.message());
    // Whatever the outcome, nothing unpacked stays behind.
    struct Cleanup {
        fs::path path;
        ~Cleanup() { remove_quietly(path); }
    } cleanup{extract};

    // Owners recorded in the archive are not ours to give the files.
    auto unpacked = sp::output_with_timeout(
        {"tar", {"--no-same-owner", "-xzf", package.string(), "-C", extract.string()}}, tool_budget);
    if (!unpacked) return std::unexpected(fmt::format("tar: {}", start_failure(unpacked.error())));
    if (unpacked->status != 0) return std::unexpected(std::string("the package could not be unpacked"));

    std::optional<fs::path> fresh;
    fs::directory_iterator listing(extract, error);
    if (!error) {
        for (auto it = listing; it != fs::directory_iterator(); it.increment(error)) {
            if (error) break;
            if (it->path().extension() == ".app") {
                fresh = it->path();
                break;
            }
        }
    }
    if (!fresh) return std::unexpected(std::string("no .app in the package"));
    // The signature covers the bytes, not the feed's claim about them: an
    // old signed package served as a new version must not go in.
    const std::string reported = read_version(*fresh / "version");
    if (reported.empty() || reported != version || !update_check::is_newer(reported, running_)) {
        return std::unexpected(fmt::format("the package holds version \"{}\", not a newer \"{}\"", reported, version));
    }

    const fs::path home = bundle->parent_path();
    if (home.empty()) return std::unexpected(std::string("the bundle has no folder"));
    const fs::path staging = home / staging_name, old = home / old_name;

    remove_quietly(staging);
    remove_quietly(old);

    auto copied = sp::output_with_timeout({"cp", {"-a", "--", fresh->string(), staging.string()}}, tool_budget);
    if (!copied) return std::unexpected(fmt::format("cp: {}", start_failure(copied.error())));
    if (copied->status != 0) {
        remove_quietly(staging);
        return std::unexpected(std::string("the new app could not be copied into place"));
    }

    // One exchange: the running folder's name holds the new app the moment
    // the old one leaves it, so no instant finds it missing.
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, bundle->c_str(), RENAME_EXCHANGE) != 0)
        return std::unexpected(std::string("the new app could not be moved into place"));
    // The staging name now holds the old app: under the old app's name until
    // it is gone, so an interrupted removal is finished by the next install.
    if (::rename(staging.c_str(), old.c_str()) != 0) remove_quietly(staging);
    remove_quietly(old);
    remove_quietly(extract);

    std::lock_guard lock(installed_mutex);
    installed = Installed{*bundle, program_->lexically_relative(*bundle)};
    return {};
}

std::expected<void, std::string> launch_installed() {
    std::optional<Installed> taken;
    {
        std::lock_guard lock(installed_mutex);
        taken.swap(installed);
    }
    if (!taken) return std::unexpected(std::string("no installed package to start"));

    const fs::path program = taken->bundle / taken->program;
    const std::string path = program.string();
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A session of its own: the new build outlives this process and its group.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t child = 0;
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    int err = ::posix_spawn(&child, path.c_str(), nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (err != 0) return std::unexpected(fmt::format("the new build did not open: {}", system_text(err)));
    return {};
}

}  // namespace tolvar::install
