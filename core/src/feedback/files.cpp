#include "feedback/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

namespace tolvar::feedback {
namespace fs = std::filesystem;

Result<Stamps> now_stamps(db::Connection& conn) {
    auto stmt = conn.prepare(
        "SELECT strftime('%Y-%m-%dT%H:%M:%SZ', 'now'), strftime('%Y-%m-%d-%H%M', 'now', 'localtime')");
    if (!stmt) return std::unexpected(CoreError(stmt.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(CoreError(row.error()));
    if (!*row) return std::unexpected(CoreError::storage("the clock query gave no row"));
    return Stamps{stmt->text(0), stmt->text(1)};
}

Result<fs::path> place_in_folder(const fs::path& folder, std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return std::unexpected(CoreError::storage("the feedback file name is not usable"));
    fs::path path = folder / fs::path(std::string(name));
    if (path.parent_path() != folder)
        return std::unexpected(CoreError::storage("the feedback file would not stay in the chosen folder"));
    return path;
}

namespace {

Result<> write_and_sync(const fs::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(CoreError::from_io(std::error_code(errno, std::generic_category())));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            auto error = std::error_code(errno, std::generic_category());
            ::close(fd);
            return std::unexpected(CoreError::from_io(error));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        auto error = std::error_code(errno, std::generic_category());
        ::close(fd);
        return std::unexpected(CoreError::from_io(error));
    }
    if (::close(fd) != 0) return std::unexpected(CoreError::from_io(std::error_code(errno, std::generic_category())));
    return {};
}

}  // namespace

Result<> write_verified(const fs::path& path, std::string_view bytes) {
    fs::path temp = path.parent_path() / ("." + path.filename().string() + ".tmp");
    if (auto written = write_and_sync(temp, bytes); !written) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return written;
    }
    std::error_code error;
    fs::rename(temp, path, error);
    if (error) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return std::unexpected(CoreError::from_io(error));
    }
    std::ifstream in(path, std::ios::binary);
    std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return std::unexpected(CoreError::storage("the feedback file could not be read back"));
    if (back != bytes) return std::unexpected(CoreError::storage("the feedback file did not match what was written"));
    return {};
}

}  // namespace tolvar::feedback
