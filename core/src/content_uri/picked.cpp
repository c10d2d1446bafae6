/*
 * Takes a path chosen in a file dialog through ordered checks, opening the file once and measuring
 * it before reading, so what was checked is what is read. pick_document fills an ingest request
 * and check_gguf_file looks at a model file's header; both rely on open_regular_file to turn away
 * what is not a regular file. safe_name gives the name that is shown and stored as the origin.
 * working_dir and app_cache_dir give the export a private scratch folder, whose removal is tried
 * before the answer goes back.
 */
#include "content_uri/picked.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include <fmt/core.h>

#include "gguf_magic.h"
#include "regular_file.h"
#include "text.h"
#include "utf8.h"

namespace tolvar::content_uri {

namespace fs = std::filesystem;

namespace {

// The placeholder takes a whole sentence with its full stop, as in "Tolvar could not read this
// file. It came out empty."
constexpr std::string_view unreadable = "Tolvar could not read this file. {}";

CoreError read_failed(std::string detail) { return errors::DocumentReadFailed{std::move(detail)}; }

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Gives a name like "tolvar-export-4242-1700000000000000000". A clock set before 1970 counts as 0.
// Two calls in one process at the same clock reading would get the same name, which mkdir in
// working_dir then refuses.
std::string scratch_name(std::string_view prefix) {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return fmt::format("{}-{}-{}", prefix, ::getpid(), ns < 0 ? 0 : ns);
}

}  // namespace

bool is_content_uri(std::string_view path) { return path.starts_with(scheme); }

std::uint64_t format_limit(memory::IngestFormat format) {
    switch (format) {
        case memory::IngestFormat::docx: return max_docx_bytes;
        case memory::IngestFormat::audio: return max_audio_bytes;
        default: return max_other_bytes;
    }
}

// The request is written to after the last check has passed, so a refusal leaves it as the caller
// gave it.
Result<> pick_document(memory::IngestRequest& request, std::string_view picked) {
    auto path_text = utf8::trim(picked);
    if (path_text.empty()) return std::unexpected(read_failed("no file was chosen"));
    if (is_content_uri(path_text)) return std::unexpected(read_failed("content URIs are only supported on Android"));
    fs::path path{std::string(path_text)};

    // Opened once as a regular file without blocking: a FIFO or a folder
    // there is named for what it is, not as the system's "not supported".
    auto file = open_regular_file(path);
    if (!file) {
        if (is_not_a_file(file.error().kind)) return std::unexpected(CoreError(errors::NotAFile{file.error().kind}));
        return std::unexpected(read_failed(describe(file.error())));
    }
    if (file->size() > max_picked_bytes)
        return std::unexpected(CoreError(errors::DocumentTooLarge{max_picked_bytes, file->size()}));

    // Read from that same open; one that grew past the bound since is refused.
    auto read = read_opened_file(*file, max_picked_bytes);
    if (!read) {
        // The reader stopped at the bound, so the true size is not known here; one byte over,
        // 26,214,401, stands for it in the error.
        if (read.error().kind == NotRegularKind::too_large)
            return std::unexpected(CoreError(errors::DocumentTooLarge{max_picked_bytes, max_picked_bytes + 1}));
        return std::unexpected(read_failed(describe(read.error())));
    }
    std::vector<std::uint8_t> bytes = std::move(read->bytes);

    std::string last = path.filename().string();
    std::string name = last.empty() || !utf8::is_valid(last) ? std::string("document") : safe_name(last);

    auto format = memory::guess_document_format_from_name(name);
    if (!format)
        return std::unexpected(read_failed(fmt::format(
            "Tolvar does not read \"{}\". Supported formats: .txt, .md, .pdf, .docx, and audio recordings.", name)));
    // The second, tighter bound needs the format, which comes from the name. A 12,000,000-byte
    // file gets past the first bound and is refused here unless it is docx or audio.
    auto limit = format_limit(*format);
    if (bytes.size() > limit) return std::unexpected(CoreError(errors::DocumentTooLarge{limit, bytes.size()}));

    request.file_bytes = std::move(bytes);
    request.format = *format;
    auto origin = utf8::trim(request.origin);
    // An origin the caller set is kept. With "document:" and a picked notes.txt, it becomes
    // "document:notes.txt".
    if (origin.empty() || origin == "document:") request.origin = "document:" + name;
    return {};
}

std::expected<void, std::string> check_gguf_file(const fs::path& path) {
    // A picked name may hold a FIFO or a device: told at once, never waited on.
    auto file = open_regular_file(path);
    if (!file) {
        // The opening words are chosen to fit what describe returns for a missing file or for
        // something of the wrong kind.
        const bool nothing = file.error().kind == NotRegularKind::missing;
        return std::unexpected(fmt::format(unreadable, fmt::format("{} {}.", nothing ? "There is" : "It is",
                                                                   describe(file.error()))));
    }
    auto magic = read_gguf_magic(*file);
    if (!magic)
        return std::unexpected(
            fmt::format(unreadable, fmt::format("It is {}.", describe(NotRegular{NotRegularKind::unreadable, magic.error()}))));
    if (*magic == GgufMagic::empty) return std::unexpected(fmt::format(unreadable, "It came out empty."));
    if (*magic == GgufMagic::absent) return std::unexpected(std::string("not a usable GGUF file: the header is missing"));
    return {};
}

// Cleaning comes first, so the cut at the last slash or backslash and the tests for "." and ".."
// see the final text. For example "a/b\c.gguf" gives "c.gguf", and "models/" leaves nothing and
// gives the fallback name.
std::string safe_name(std::string_view raw_name) {
    // A shown name must read in the order its bytes run; an emoji joined
    // into one picture keeps its joiners.
    const std::string cleaned = utf8::shown(raw_name);
    const std::string_view name = cleaned;
    auto cut = name.find_last_of("/\\");
    auto last = utf8::trim(cut == std::string_view::npos ? name : name.substr(cut + 1));
    if (last.empty() || last == "." || last == "..") return std::string(fallback_name);
    if (last.size() <= max_name_bytes) return std::string(last);
    std::string_view extension;
    // The dot counts towards the 16 bytes; a longer extension is cut like the rest of the name. A
    // 300-byte name ending in ".pdf" keeps up to 236 bytes of its start plus those 4, fewer if
    // byte 236 falls inside a character.
    if (auto dot = last.rfind('.'); dot != std::string_view::npos && last.size() - dot <= max_kept_extension_bytes)
        extension = last.substr(dot);
    auto keep = text::floor_char_boundary(last, max_name_bytes - extension.size());
    return std::string(last.substr(0, keep)) + std::string(extension);
}

std::expected<fs::path, std::string> working_dir(const fs::path& base, std::string_view prefix) {
    auto failed = [](std::string why) { return std::unexpected(fmt::format(unreadable, why)); };
    std::error_code error;
    fs::create_directories(base, error);
    if (error) return failed(error.message());
    fs::path path = base / scratch_name(prefix);
    // mkdir, not create_directories: an existing name (a folder or a link
    // someone placed there) must fail rather than be used.
    if (::mkdir(path.c_str(), 0700) != 0) return failed(system_text(errno));
    // The umask can take bits away from mkdir's mode; chmod sets exactly 0700 whatever the umask
    // is.
    if (::chmod(path.c_str(), 0700) != 0) {
        // Saved first, because rmdir may overwrite errno.
        int why = errno;
        ::rmdir(path.c_str());
        return failed(system_text(why));
    }
    return path;
}

// A variable that is unset, empty or a relative path is passed over, so the folder does not depend
// on the current directory.
std::optional<fs::path> app_cache_dir() {
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/') return fs::path(cache) / "tolvar";
    if (const char* home = std::getenv("HOME"); home && *home == '/') return fs::path(home) / ".cache" / "tolvar";
    return std::nullopt;
}

CoreError export_to_content_uri(network::LedgerStore& ledger, std::string_view, std::string_view kind,
                                const network::ExportFilter& filter) {
    auto base = app_cache_dir();
    if (!base) return CoreError::storage(fmt::format(unreadable, "The app's working folder is not available."));
    auto scratch = working_dir(*base, "tolvar-export");
    if (!scratch) return CoreError::storage(scratch.error());
    auto saved = ledger.save_export(utf8::lossy(scratch->native()), kind, filter);
    std::error_code ignored;
    // Cleaned up before the result is looked at, so both outcomes pass through here; a failed
    // removal does not replace the answer. The ledger's own error goes ahead of the general
    // refusal below.
    fs::remove_all(*scratch, ignored);
    if (!saved) return saved.error();
    return CoreError::storage("Tolvar could not save this file. This place cannot be written to here.");
}

}  // namespace tolvar::content_uri
