// Replacing a file durably: the bytes go to a temporary in the same folder,
// which is flushed, renamed over the file, and the folder flushed too.
//
// One rule: a crash or a failure at any step leaves the old file whole or
// the new one, never a mix, and a failed write leaves no temporary behind.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace tolvar::durable_file {

struct Options {
    // The temporary's name in the file's folder; empty means "<name>.tmp".
    std::string_view temporary_name;
    mode_t mode = 0644;
    // A failure-injection kill point between the write and the flush.
    std::string_view kill_before_sync;
    // An open folder's descriptor that `path` is a name inside, every step
    // taken from it; AT_FDCWD: as the path says.
    int folder = AT_FDCWD;
};

struct Failure {
    // `write` covers making, filling and flushing the temporary; `rename`
    // the move into place and the folder's flush.
    enum class Step { write, rename };
    Step step;
    std::error_code code;
};

std::expected<void, Failure> replace(const std::filesystem::path& path, std::string_view bytes, const Options& options = {});

// Opens a new file for writing: never through a link, never over a name
// already there (O_CREAT | O_EXCL | O_NOFOLLOW). `folder` is a folder's
// descriptor that a relative path is read from, or AT_FDCWD. The descriptor,
// or errno's code.
std::expected<int, std::error_code> create_new(const std::filesystem::path& path, mode_t mode, int folder = AT_FDCWD);

// A folder opened once, so that every file written relative to it lands in
// the folder that was opened even if its path is swapped for another (or for
// a link) meanwhile. Closed with the object.
class Folder {
public:
    static std::expected<Folder, std::error_code> open(const std::filesystem::path& path);
    // The folder `name` inside the open folder `parent`, refusing a link at
    // the name as it refuses anything else there that is no folder (ENOTDIR).
    static std::expected<Folder, std::error_code> open_in(int parent, const std::string& name);
    Folder(Folder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Folder& operator=(Folder&&) = delete;
    Folder(const Folder&) = delete;
    ~Folder();
    int fd() const { return fd_; }

private:
    explicit Folder(int fd) : fd_(fd) {}
    int fd_;
};

// The writer for a folder the person chose: the bytes go to a new temporary
// of a random name beside `name` (made by create_new, so a name planted in
// the folder is never written through), are flushed and read back, and only
// then renamed over `name`; the folder is flushed. A failure leaves no
// temporary. `folder` is the open folder's descriptor.
std::expected<void, Failure> place_in(int folder, const std::string& name, std::string_view bytes, mode_t mode = 0600);
// The same for a path, its folder opened here.
std::expected<void, Failure> place(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

// Writes `bytes` whole to `fd` from where it stands; errno kept.
std::error_code write_all(int fd, std::string_view bytes);

// The names in the open folder `folder` ("." and ".." left out), listed
// through a copy of its descriptor, which stays where it stood.
std::expected<std::vector<std::string>, std::error_code> names_in(int folder);

// Removes `name` inside the open folder `folder` and, when it is a folder,
// everything under it, each part reached from its parent's descriptor and
// never through a link: a link met on the way is removed, not followed.
void remove_tree_in(int folder, const std::string& name);

// Renames `from` over `to`, then flushes `to`'s folder so the rename itself
// survives a crash.
std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to);

// fsync on a folder, by its path or its open descriptor.
std::error_code sync_folder(const std::filesystem::path& folder);
std::error_code sync_folder(int folder);

}  // namespace tolvar::durable_file
