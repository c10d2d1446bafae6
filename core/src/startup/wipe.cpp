#include "startup/wipe.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "at_rest/at_rest.h"
#include "failure_injection.h"
#include "inference/subprocess.h"
#include "regular_file.h"
#include "utf8.h"
#include "ascii.h"

namespace tolvar::startup::wipe {

namespace fs = std::filesystem;

namespace {

constexpr int attempts = 5;
constexpr auto attempt_gap = std::chrono::milliseconds(200);
constexpr std::size_t walk_limit = 20000;
constexpr std::string_view given_up_text = "the erase was given up on and removed nothing more";

std::optional<std::string> read_text(const fs::path& path) {
    auto file = read_regular_file(path, 1u << 20);
    if (!file) return std::nullopt;
    std::string text(file->bytes.begin(), file->bytes.end());
    if (!utf8::is_valid(text)) return std::nullopt;
    return text;
}

std::vector<std::string> note_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line = ascii::trim(std::string_view(text).substr(start, end - start));
        if (!line.empty()) lines.emplace_back(line);
        start = end + 1;
    }
    return lines;
}

std::string join(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) {
        if (!out.empty()) out += '\n';
        out += n;
    }
    return out;
}

void write_pending_note(const fs::path& folder, const std::vector<std::string>& names) {
    std::error_code ec;
    if (names.empty()) {
        fs::remove(folder / pending_note, ec);
        return;
    }
    // Never waited on nor written through: whatever sits at the name is left, unwritten.
    const std::string text = join(names);
    (void)write_regular_file(folder / pending_note,
                             {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Up to five tries; a vanished entry counts as removed.
std::error_code remove_with_retries(const fs::path& path, const GivenUp* given_up) {
    std::error_code last;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        if (given_up && (*given_up)()) return std::make_error_code(std::errc::operation_canceled);
        last = remove_entry(path);
        if (!last || last == std::errc::no_such_file_or_directory) return {};
        if (attempt < attempts) std::this_thread::sleep_for(attempt_gap);
    }
    return last;
}

std::optional<timespec> modified(const fs::path& path, bool* is_dir = nullptr) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    if (is_dir) *is_dir = S_ISDIR(st.st_mode);
    return st.st_mtim;
}

bool later(const timespec& a, const timespec& b) {
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

// The newest modification time in a tree, or nothing when any part of it
// could not be read: an entry we cannot date might hold new data.
std::optional<timespec> newest_change(const fs::path& root) {
    bool is_dir = false;
    auto newest = modified(root, &is_dir);
    if (!newest || !is_dir) return newest;
    std::vector<fs::path> stack{root};
    std::size_t examined = 0;
    while (!stack.empty() && examined < walk_limit) {
        fs::path folder = stack.back();
        stack.pop_back();
        DIR* dir = ::opendir(folder.c_str());
        if (!dir) return std::nullopt;
        while (dirent* entry = ::readdir(dir)) {
            std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            if (++examined > walk_limit) break;
            bool child_dir = false;
            auto when = modified(folder / entry->d_name, &child_dir);
            if (!when) {
                ::closedir(dir);
                return std::nullopt;
            }
            if (later(*when, *newest)) newest = when;
            if (child_dir) stack.push_back(folder / entry->d_name);
        }
        ::closedir(dir);
    }
    return newest;
}

bool plain_component(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of("/:\\") == std::string_view::npos;
}

}  // namespace

std::error_code remove_entry(const fs::path& path) {
#if TOLVAR_TEST_HOOKS
    // Root removes whatever it likes, so a test names the entry that must not go.
    if (failure_injection::fail_at("startup::wipe::remove::" + path.filename().string()))
        return std::make_error_code(std::errc::device_or_resource_busy);
#endif
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return {errno, std::generic_category()};
    std::error_code ec;
    if (S_ISDIR(st.st_mode)) {
        fs::remove_all(path, ec);  // never follows symbolic links inside
    } else if (::unlink(path.c_str()) != 0) {
        ec = {errno, std::generic_category()};
    }
    return ec;
}

std::vector<std::string> saved_key_names(const std::vector<std::string>& provider_ids, const std::vector<std::string>& listed) {
    std::vector<std::string> names;
    for (const auto& id : provider_ids) names.push_back("provider-key:" + id);
    for (const auto& name : listed)
        if (name != at_rest_key_name && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    return names;
}

Result<EraseOutcome> erase_everything(const fs::path& folder, const std::vector<std::string>& key_ids,
                                      const DeleteKey& delete_key, bool remove_models, const GivenUp& given_up,
                                      const ListKeys& list_keys) {
    auto gave_up = [] { return std::unexpected(CoreError::storage(std::string(given_up_text))); };
    if (given_up()) return gave_up();
    EraseOutcome outcome;
    outcome.models_kept = !remove_models;

    DIR* dir = ::opendir(folder.c_str());
    if (!dir && errno != ENOENT)
        return std::unexpected(CoreError::storage(fmt::format("could not read the data folder: {}", std::strerror(errno))));
    if (dir) {
        std::vector<std::string> names;
        errno = 0;
        while (dirent* entry = ::readdir(dir)) {
            std::string_view name = entry->d_name;
            if (name != "." && name != "..") names.emplace_back(name);
            errno = 0;
        }
        int list_error = errno;
        ::closedir(dir);
        // A listing that broke off leaves entries we never saw: that is no success.
        std::optional<std::string> failure;
        if (list_error != 0) failure = fmt::format("could not read the data folder: {}", std::strerror(list_error));

        std::vector<std::string> failed;
        for (const auto& name : names) {
            if (name == keys_note || name == pending_note || name == ".tolvar.lock" || name == keys_note_tmp) continue;
            if (!remove_models && (name == "model.gguf" || name == "models")) continue;
            if (given_up()) return gave_up();
            std::error_code ec = remove_with_retries(folder / name, &given_up);
            if (given_up()) return gave_up();
            if (!ec) {
                outcome.removed.push_back(name);
                continue;
            }
            std::fprintf(stderr, "erase: could not remove %s after %d attempts: %s\n", name.c_str(), attempts,
                         ec.message().c_str());
            failed.push_back(name);
            if (!failure) failure = fmt::format("could not remove {}: {}", name, ec.message());
        }
        write_pending_note(folder, failed);
        if (failure) return std::unexpected(CoreError::storage(*failure));
    }

    if (given_up()) return gave_up();
    std::vector<std::string> listed;
    if (list_keys) {
        auto names = list_keys();
        if (!names) return std::unexpected(CoreError::storage("could not list the saved keys"));
        listed = std::move(*names);
    }
    for (const auto& name : saved_key_names(key_ids, listed)) {
        if (given_up()) return gave_up();
        if (!delete_key(name)) return std::unexpected(CoreError::storage("could not remove a saved key"));
        ++outcome.keys_removed;
    }
    if (given_up()) return gave_up();
    (void)delete_key(at_rest_key_name);
    // The erased key must not protect anything written later in this run.
    at_rest::remember_key(std::nullopt);
    return outcome;
}

std::vector<std::string> finish_pending(const fs::path& folder) {
    auto text = read_text(folder / pending_note);
    if (!text) return {};
    auto note_time = modified(folder / pending_note);
    std::vector<std::string> removed, kept;
    for (const auto& name : note_lines(*text)) {
        if (!plain_component(name)) continue;
        if (name == keys_note || name == pending_note || name == ".tolvar.lock") continue;
        fs::path entry = folder / name;
        if (!modified(entry)) continue;  // already gone
        auto newest = newest_change(entry);
        if (!note_time || !newest) {
            // Unknown age: it might be new data, so it stays, and stays noted.
            kept.push_back(name);
            continue;
        }
        if (later(*newest, *note_time)) continue;  // written after the erase
        std::error_code ec = remove_with_retries(entry, nullptr);
        if (!ec) {
            removed.push_back(name);
        } else {
            std::fprintf(stderr, "erase: could not remove %s at start: %s\n", name.c_str(), ec.message().c_str());
            kept.push_back(name);
        }
    }
    write_pending_note(folder, kept);
    return removed;
}

std::vector<std::string> pending_key_ids(const fs::path& folder) {
    auto text = read_text(folder / keys_note);
    if (!text) return {};
    return note_lines(*text);
}

bool keys_note_exists(const fs::path& folder) {
    struct stat st{};
    return ::stat((folder / keys_note).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::expected<void, std::error_code> note_pending_keys(const fs::path& folder, const std::vector<std::string>& ids) {
    auto list = pending_key_ids(folder);
    for (const auto& id : ids) {
        if (id.empty() || id.find('\n') != std::string::npos) continue;
        if (std::find(list.begin(), list.end(), id) != list.end()) continue;
        list.push_back(id);
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    fs::path tmp = folder / keys_note_tmp;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    auto fail = [&] { return std::unexpected(std::error_code(errno, std::generic_category())); };
    if (fd < 0) return fail();
    std::string bytes = join(list);
    std::string_view rest = bytes;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            auto err = fail();
            ::close(fd);
            return err;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    while (::fsync(fd) != 0) {
        if (errno == EINTR) continue;
        auto err = fail();
        ::close(fd);
        return err;
    }
    ::close(fd);
    if (::rename(tmp.c_str(), (folder / keys_note).c_str()) != 0) {
        auto err = fail();
        fs::remove(tmp, ec);
        return err;
    }
    return {};
}

void clear_pending_keys(const fs::path& folder) {
    std::error_code ec;
    fs::remove(folder / keys_note, ec);
}

}  // namespace tolvar::startup::wipe
