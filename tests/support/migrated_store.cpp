/*
 * Hands out migrated stores by copying a template that is built on first use and shared by the
 * whole process. Errors end in fail(), which aborts, so callers get an open connection or no
 * return at all.
 */
#include "support/migrated_store.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "schema/open.h"

namespace tolvar::testing {

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "migrated store: %s\n", what.c_str());
    std::abort();
}

const std::filesystem::path& template_store() {
    static std::once_flag once;
    static std::filesystem::path path;
    std::call_once(once, [] {
        // The process id keeps test programs running at the same time from sharing a template.
        auto dir = std::filesystem::temp_directory_path() / ("tolvar-template-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        path = dir / "tolvar.sqlite3";
        std::filesystem::remove(path);
        auto conn = schema::open_with_key(path, std::nullopt);
        if (!conn) fail(conn.error().message());
        // Moves everything from the write-ahead log into the main file, the only file
        // open_migrated_store copies.
        if (auto r = conn->exec("PRAGMA wal_checkpoint(TRUNCATE)"); !r) fail(r.error().text());
        conn->close();
        // Registered after the static path was constructed, so it runs before path is destroyed.
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(path.parent_path(), ec);
        });
    });
    return path;
}

}  // namespace

db::Connection open_migrated_store(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::copy_file(template_store(), path, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) fail("copy: " + ec.message());
    auto conn = schema::open_with_key(path, std::nullopt);
    if (!conn) fail(conn.error().message());
    return std::move(*conn);
}

}  // namespace tolvar::testing
