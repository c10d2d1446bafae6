// Start-up preparation of encryption at rest and the one-time conversion of
// a plain store. The conversion takes a whole backup first, marks it whole,
// and clears it only once the encrypted store has been opened and checked.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "app_log.h"
#include "core_error.h"
#include "at_rest/at_rest.h"
#include "at_rest/protected_files.h"
#include "db/sql_quote.h"
#include "durable_file.h"
#include "failure_injection.h"
#include "regular_file.h"
#include "schema/header.h"
#include "schema/open.h"
#include "utf8.h"

namespace tolvar::at_rest {

namespace fs = std::filesystem;
using Kind = AtRestError::Kind;

namespace {


void log_line(const std::string& text) {
    std::fprintf(stderr, "tolvar start: %s\n", text.c_str());
    app_log::write(app_log::Category::Gate, text);
}

struct Files {
    fs::path folder, store, backup, encrypted, attachments, documents;
    explicit Files(const inference::DataPaths& p)
        : folder(p.root),
          store(p.db),
          backup(p.root / backup_folder_name),
          encrypted(p.root / encrypted_copy_name),
          attachments(p.root / attachments_name),
          documents(p.source_documents) {}
    fs::path with(const fs::path& base, const char* suffix) const {
        fs::path p = base;
        p += suffix;
        return p;
    }
};

constexpr const char* log_suffixes[] = {"", "-wal", "-shm"};

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

AtRestError injected() { return AtRestError::open_failed("injected failure"); }

// The store's own files are copied by the descriptor that was checked,
// never through a link nor waited on: the main file has no bound but that it
// is a file, its log the bound of any log SQLite keeps.
std::optional<std::uint64_t> store_file_bound(std::string_view suffix) {
    if (suffix == "-wal") return schema::wal_limit;
    return std::nullopt;
}

// Puts the backup back over the store and both folders, continuing past
// errors and answering the first one.
std::error_code restore_backup(const Files& f) {
    std::error_code first;
    auto keep = [&](std::error_code ec) {
        if (ec && !first) first = ec;
    };
    if (failure_injection::fail_at("at_rest::convert::restore")) keep(std::make_error_code(std::errc::io_error));
    for (const char* suffix : log_suffixes) {
        fs::path saved = f.backup / (std::string("tolvar.sqlite3") + suffix);
        fs::path live = f.with(f.store, suffix);
        auto copied = copy_regular_file(saved, live, store_file_bound(suffix));
        std::error_code ec;
        if (!copied && copied.error().at_source && copied.error().why.kind == NotRegularKind::missing) fs::remove(live, ec);
        else if (!copied) ec = std::make_error_code(std::errc::io_error);
        keep(ec);
    }
    for (auto [live, name] : {std::pair{f.documents, "source-documents"}, std::pair{f.attachments, "attachments"}}) {
        std::error_code ec;
        if (fs::exists(live, ec)) fs::remove_all(live, ec);
        if (ec) {
            keep(ec);
            continue;
        }
        fs::path saved = f.backup / name;
        if (!copy_folder(saved, live)) ec = std::make_error_code(std::errc::io_error);
        keep(ec);
    }
    return first;
}

// A failure the conversion cannot name is CopyFailed; a file in a folder
// to be copied that is no file of ours is named as the walk names one.
AtRestResult<> take_backup(const Files& f) {
    const auto copy_failed = std::unexpected(AtRestError::of(Kind::CopyFailed));
    std::error_code ec;
    fs::create_directories(f.backup, ec);
    if (ec) return copy_failed;
    for (const char* suffix : log_suffixes) {
        const std::string name = std::string("tolvar.sqlite3") + suffix;
        auto copied = copy_regular_file(f.with(f.store, suffix), f.backup / name, store_file_bound(suffix));
        if (copied || (copied.error().at_source && copied.error().why.kind == NotRegularKind::missing)) continue;
        // What stands at the store's own names is named as the folders' walk names it; only the copy's own failure is not.
        if (copied.error().at_source && copied.error().why.kind != NotRegularKind::unreadable)
            return std::unexpected(refused_entry(name, describe(copied.error().why)));
        return copy_failed;
    }
    if (failure_injection::fail_at("at_rest::convert::backup")) return copy_failed;
    failure_injection::kill_at("at_rest::convert::backup");
    if (auto r = copy_folder(f.documents, f.backup / "source-documents"); !r) return r;
    if (auto r = copy_folder(f.attachments, f.backup / "attachments"); !r) return r;
    // The mark goes last, durably: a backup without it is only partial.
    fs::path mark = f.backup / backup_complete_name;
    // Never waited on nor written through: what sits at the name is checked first.
    auto opened = open_regular_file_to_write(mark);
    if (!opened || ::ftruncate(opened->fd(), 0) != 0 || ::fsync(opened->fd()) != 0) return copy_failed;
    int dir = ::open(f.backup.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

std::string key_sql(std::string_view key) { return "PRAGMA key = 'x''" + std::string(key) + "'''"; }

// Exports S into E (steps 3.1 to 3.6); errors are SQLite's display texts.
AtRestResult<std::int64_t> export_store(const Files& f, std::string_view key) {
    auto fail = [](const db::SqliteError& e) { return std::unexpected(AtRestError::open_failed(e.text())); };
    auto source = db::Connection::open(f.store.string(), db::store_open_flags);
    if (!source) return fail(source.error());
    auto version = source->query_value<std::int64_t>("PRAGMA user_version");
    if (!version) return fail(version.error());
    // Named as the store's own open names it, so the attached file, opened
    // refusing a link as the store is, is not refused for a link above it.
    std::string target = db::unlinked_folder(f.encrypted.string(), db::store_open_flags).value_or(f.encrypted.string());
    if (!utf8::is_valid(target)) return std::unexpected(AtRestError::open_failed("the data path is not unicode"));
    // ATTACH … KEY is kept for SQLCipher; this SQLite ignores its key, so
    // the attached file is keyed by the pragma on its schema.
    std::string batch = fmt::format(
        "ATTACH DATABASE {0} AS enc KEY \"x'{1}'\"; PRAGMA enc.key = \"x'{1}'\"; SELECT sqlcipher_export('enc'); "
        "DETACH DATABASE enc;",
        db::quote_literal(target), key);
    auto exported = source->exec(batch);
    OPENSSL_cleanse(batch.data(), batch.size());
    if (!exported) return fail(exported.error());
    source->close();
    if (failure_injection::fail_at("at_rest::convert::export")) return std::unexpected(injected());
    failure_injection::kill_at("at_rest::convert::export");

    auto enc = db::Connection::open(target, db::store_open_flags);
    if (!enc) return fail(enc.error());
    std::string pragma = key_sql(key);
    auto keyed = enc->exec(pragma);
    OPENSSL_cleanse(pragma.data(), pragma.size());
    if (!keyed) return fail(keyed.error());
    if (auto set = enc->exec(fmt::format("PRAGMA user_version = {}", **version)); !set) return fail(set.error());
    return version->value_or(0);
}

// The encrypted store opens with the key, passes the integrity check and has
// the version it was given: only then may the plain backup go.
AtRestResult<> verify_encrypted(const fs::path& store, std::string_view key, std::optional<std::int64_t> version) {
    if (db_header(store) != 1) return std::unexpected(AtRestError::open_failed("the store was not encrypted"));
    auto conn = db::Connection::open(store.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
    if (!conn) return std::unexpected(AtRestError::open_failed(conn.error().text()));
    std::string pragma = key_sql(key);
    auto keyed = conn->exec(pragma);
    OPENSSL_cleanse(pragma.data(), pragma.size());
    if (!keyed) return std::unexpected(AtRestError::open_failed(keyed.error().text()));
    auto check = conn->query_value<std::string>("PRAGMA integrity_check");
    if (!check) return std::unexpected(AtRestError::open_failed(check.error().text()));
    if (check->value_or("") != "ok") return std::unexpected(AtRestError::open_failed("the encrypted store failed its check"));
    if (version) {
        auto v = conn->query_value<std::int64_t>("PRAGMA user_version");
        if (!v || v->value_or(-1) != *version)
            return std::unexpected(AtRestError::open_failed("the encrypted store lost its schema version"));
    }
    return {};
}

// Steps 3 to 6, up to and including the check of the renamed store.
AtRestResult<> encrypt_in_place(const Files& f, std::string_view key, const FileKey& key_bytes) {
    auto version = TRY(export_store(f, key));
    if (auto r = protect_folder(f.documents, key_bytes); !r) return r;
    if (auto r = protect_folder(f.attachments, key_bytes); !r) return r;
    failure_injection::kill_at("at_rest::convert::protect");
    for (const char* suffix : {"-wal", "-shm"}) remove_quietly(f.with(f.store, suffix));
    if (failure_injection::fail_at("at_rest::convert::rename")) return std::unexpected(injected());
    if (auto ec = durable_file::rename(f.encrypted, f.store)) return std::unexpected(AtRestError::from(ec));
    failure_injection::kill_at("at_rest::convert::rename");
    if (failure_injection::fail_at("at_rest::convert::verify")) return std::unexpected(injected());
    return verify_encrypted(f.store, key, version);
}

void remove_encrypted_copy(const Files& f) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        std::error_code ignored;
        fs::remove(f.with(f.encrypted, suffix), ignored);
    }
}

// Left by a run that stopped after the rename: the plain backup of an
// already encrypted store. It goes only once that store checks out.
void clear_finished_conversion(const Files& f, std::string_view key) {
    remove_encrypted_copy(f);
    std::error_code ec;
    if (!fs::exists(f.backup, ec)) return;
    if (!verify_encrypted(f.store, key, std::nullopt)) return;
    remove_quietly(f.backup);
}

// Making the key is one step for every process of this person: the keychain
// has no "keep only if absent", so two fresh stores started at once would
// each keep a key of their own and the later one's would replace the
// earlier's, leaving that store unopenable. The lock is a file in the
// person's own run folder (their cache folder without one); an open never
// blocks or follows a link, only a regular file locks, and a lock not had
// within its deadline leaves the key made as before, unserialised.
class KeyMaking {
public:
    KeyMaking() {
        const char* run = std::getenv("XDG_RUNTIME_DIR");
        const char* home = std::getenv("HOME");
        fs::path folder = run && *run ? fs::path(run) : home && *home ? fs::path(home) / ".cache" : fs::path();
        if (folder.empty()) return;
        std::error_code ec;
        fs::create_directories(folder, ec);
        fd_ = ::open((folder / key_lock_name).c_str(),
                     O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
        struct stat st{};
        if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) release();
        if (fd_ < 0) return;
        // Making a key takes a keychain write, well under a second.
        const auto deadline = std::chrono::steady_clock::now() + key_lock_wait;
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
                release();
                return;
            }
            timespec pause{0, 5'000'000};
            (void)::nanosleep(&pause, nullptr);
        }
    }
    ~KeyMaking() { release(); }
    KeyMaking(const KeyMaking&) = delete;
    KeyMaking& operator=(const KeyMaking&) = delete;

private:
    void release() {
        if (fd_ < 0) return;
        ::close(fd_);  // closing drops the lock
        fd_ = -1;
    }
    int fd_ = -1;
};

std::string new_key_text(const FileKey& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (auto b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

}  // namespace

AtRestResult<std::optional<std::string>> read_stored_key(secrets::SecretStore& store, bool prompt_allowed) {
    if (prompt_allowed) {
        auto value = store.get(key_item);
        if (value) return *value;
        log_line(fmt::format("the allowed read of {} did not complete", key_item));
        return std::unexpected(AtRestError::of(Kind::PromptRequired));
    }
    auto read = store.get_quiet(key_item);
    if (!read) {
        log_line(fmt::format("the secret store could not read {}: {}", key_item, read.error()));
        return std::unexpected(AtRestError::store_read(read.error()));
    }
    switch (read->kind) {
        case secrets::QuietRead::Kind::Found: return std::optional<std::string>(std::move(read->value));
        case secrets::QuietRead::Kind::Missing: return std::optional<std::string>{};
        case secrets::QuietRead::Kind::NeedsPrompt: break;
    }
    return std::unexpected(AtRestError::of(Kind::PromptRequired));
}

AtRestResult<> convert_plain_store(const inference::DataPaths& paths, std::string_view key) {
    Files f(paths);
    auto key_bytes = TRY(parse_key(key));

    // 1. Clear what an interrupted attempt left, but a whole backup may hold
    //    the only intact copy (a failed restore, a crash mid-way): it is put
    //    back first, and kept if that fails.
    std::error_code ec;
    if (fs::exists(f.backup, ec)) {
        // Only a file is the mark: a FIFO, folder or link planted at its name
        // does not make a partial backup whole, to be put over the store.
        if (open_regular_file(f.backup / backup_complete_name, std::nullopt, LastLink::refuse)) {
            if (restore_backup(f)) return std::unexpected(AtRestError::of(Kind::RestoreFailed));
        }
        fs::remove_all(f.backup, ec);
        if (ec) return std::unexpected(AtRestError::from(ec));
    } else if (ec) {
        return std::unexpected(AtRestError::from(ec));
    }

    // A link (or anything else no file of ours) in a folder to be sealed
    // stops the conversion before anything changes, named as the export
    // names one: nothing is followed out of the data folder or sealed there.
    for (const fs::path& folder : {f.documents, f.attachments})
        if (auto listed = files_to_protect(folder); !listed) return std::unexpected(listed.error());

    // 2. The backup.
    if (auto backup = take_backup(f); !backup) {
        remove_quietly(f.backup);
        return std::unexpected(backup.error());
    }

    // 3 to 6. A file left at E by an earlier attempt would make the export
    //    fail (or mix into it): it goes first.
    remove_encrypted_copy(f);
    auto done = encrypt_in_place(f, key, key_bytes);
    remove_encrypted_copy(f);
    if (done) {
        remove_quietly(f.backup);
        return {};
    }
    if (restore_backup(f)) return std::unexpected(AtRestError::of(Kind::RestoreFailed));
    remove_quietly(f.backup);
    return std::unexpected(done.error());
}

AtRestResult<std::string> prepare(const inference::DataPaths& paths, secrets::SecretStore& store) {
    bool prompt_allowed = secrets::PROMPT_ALLOWED.exchange(false);
    Files f(paths);
    bool must_convert = false;
    // Sized by the descriptor an open that follows no link checked: a link
    // at the store's name, or anything else no file, is named, never sized
    // (nor its key looked up) through what it leads to.
    std::uint64_t size = 0;
    {
        auto store_file = open_regular_file(paths.db, std::nullopt, LastLink::refuse);
        if (!store_file && store_file.error().kind != NotRegularKind::missing) {
            auto refused = refused_entry(paths.db.filename(), describe(store_file.error()));
            refused.store_not_a_file = store_file.error();
            return std::unexpected(std::move(refused));
        }
        if (store_file) size = store_file->size();
    }
    if (size != 0) {
        int kind = db_header(paths.db);
        if (!store.available()) {
            remember_key(std::nullopt);
            return std::unexpected(AtRestError::of(Kind::NoKeychain));
        }
        if (kind == 0) {
            // A store a newer build wrote is left byte for byte: the schema
            // check refuses it, and converting it first would rewrite it.
            auto version = schema::read_plain_version(paths.db);
            must_convert = !version || *version <= schema::current_version();
        } else if (kind == 2) {
            return std::unexpected(AtRestError::open_failed(std::string(unchanged_sentence)));
        } else {
            auto value = TRY(read_stored_key(store, prompt_allowed));
            if (!value) return std::unexpected(AtRestError::of(Kind::MissingKey));
            if (!parse_key(*value)) {
                log_line(fmt::format("the stored {} entry is not a key ({} characters); treating it as a missing key",
                                     key_item, utf8::char_count(*value)));
                return std::unexpected(AtRestError::of(Kind::MissingKey));
            }
            remember_key(*value);
            clear_finished_conversion(f, *value);
            return std::move(*value);
        }
    } else if (!store.available()) {
        remember_key(std::nullopt);
        return std::unexpected(AtRestError::of(Kind::NoKeychain));
    }

    auto value = TRY(read_stored_key(store, prompt_allowed));
    std::optional<KeyMaking> making;
    if (!value || !parse_key(*value)) {
        // Read again once no other start is making one: it may have kept its key meanwhile.
        making.emplace();
        value = TRY(read_stored_key(store, false));
    }
    std::string key;
    if (value && parse_key(*value)) {
        key = std::move(*value);
    } else {
        FileKey bytes{};
        if (getentropy(bytes.data(), bytes.size()) != 0)
            return std::unexpected(AtRestError::open_failed("could not make an encryption key"));
        key = new_key_text(bytes);
        OPENSSL_cleanse(bytes.data(), bytes.size());
        if (auto stored = store.set(key_item, key); !stored)
            return std::unexpected(AtRestError::open_failed(stored.error()));
    }
    making.reset();
    if (must_convert) {
        if (auto converted = convert_plain_store(paths, key); !converted) return std::unexpected(converted.error());
    }
    remember_key(key);
    return key;
}

}  // namespace tolvar::at_rest
