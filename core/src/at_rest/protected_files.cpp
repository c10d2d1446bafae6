/*
 * Seals file content with AES-256-GCM and opens it again, and applies that to reads, writes and
 * whole folder trees. A write asks current_file_key for a key and seals the content if there is
 * one, or passes it on plain if not; a read looks for the magic at the front and opens what
 * carries it. protect_folder lists a tree first, then rewrites each plain file in it as a sealed
 * one, while copy_folder duplicates a tree byte for byte without touching any seal. Folder work
 * goes through open descriptors rather than full paths, so that an entry swapped for a link
 * meanwhile is refused instead of followed. Crypto and folder functions report AtRestError, the
 * read and write functions FileError.
 */
#include "at_rest/protected_files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include <openssl/evp.h>

#include <fmt/format.h>

#include "durable_file.h"
#include "failure_injection.h"
#include "own_folder.h"
#include "regular_file.h"

namespace tolvar::at_rest {

namespace fs = std::filesystem;

namespace {

// A sealed file is magic (4 bytes), nonce, ciphertext, tag, in that order. protected_overhead has
// to equal 4 + 12 + 16 = 32, because sealing and opening both work out their offsets from these
// sizes. Files already on disk would no longer open if one of them changed.
constexpr std::size_t nonce_size = 12;
constexpr std::size_t tag_size = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

FileError other(std::string message) { return {std::move(message), {}}; }
// Keeps the code beside its text, so a caller can test the error without parsing the message.
FileError system_error(int err) {
    std::error_code code(err, std::generic_category());
    return {code.message(), code};
}

// The flag matters as much as the message: protect_folder skips a file that carries it, where
// other errors stop the run.
FileError too_large(std::uint64_t size) {
    FileError error = other("found " + describe(NotRegular{NotRegularKind::too_large}));
    error.too_large = true;
    error.size = size;
    return error;
}

// At most `limit` bytes of content: a sealed file holds its seal beside them.
FileResult<Bytes> read_whole(std::expected<RegularFile, NotRegular> file, std::uint64_t limit) {
    // Opened as a regular file: a FIFO or device at the name is refused, not waited on or read without end.
    const std::uint64_t bound = limit + protected_overhead;
    // A system error number gives the more exact message when there is one; otherwise the kind of
    // entry is described.
    if (!file) {
        FileError error = file.error().os_error != 0 ? system_error(file.error().os_error)
                                                     : other("found " + describe(file.error()));
        // Recorded beside the message so that protect_folder can name the entry in its own words.
        if (is_not_a_file(file.error().kind)) error.not_a_file = file.error().kind;
        return std::unexpected(std::move(error));
    }
    // With a limit of 1000 the bound is 1032: a sealed file of 1032 bytes passes, a plain one of
    // 1001 is turned away after the read. The bound is given to the read as well, since the file
    // can grow after this size was taken.
    if (file->size() > bound) return std::unexpected(too_large(file->size()));
    auto read = read_opened_file(*file, bound);
    // The true size is not known here, just that it passed the bound, so the smallest size that
    // does is reported.
    if (!read && read.error().kind == NotRegularKind::too_large) return std::unexpected(too_large(bound + 1));
    if (!read) return std::unexpected(system_error(read.error().os_error));
    // A plain file has no seal to hold.
    if (!has_protected_magic(read->bytes) && read->bytes.size() > limit)
        return std::unexpected(too_large(read->bytes.size()));
    // Still sealed if the magic is there. Opening is left to the caller, because protect_folder
    // needs the bytes as they lie on disk.
    return std::move(read->bytes);
}

// The old file stays whole until the new one is.
FileResult<> replace_durably(const fs::path& path, std::span<const std::uint8_t> bytes, int folder = AT_FDCWD) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto written = durable_file::replace(
        path, text, {.mode = 0666, .kill_before_sync = "at_rest::write_protected::before_sync", .folder = folder});
    if (!written) return std::unexpected(FileError{written.error().code.message(), written.error().code});
    return {};
}

// No key means the content goes out plain. A key with a failed seal is an error and never falls
// back to plain bytes.
FileResult<Bytes> sealed_if_keyed(std::span<const std::uint8_t> content) {
    auto key = current_file_key();
    if (!key) return Bytes(content.begin(), content.end());
    auto sealed = seal_file_bytes(*key, content);
    if (!sealed) return std::unexpected(other(sealed.error().debug()));
    return std::move(*sealed);
}

}  // namespace

// The length test comes first so that memcmp stays inside a file shorter than four bytes. A match
// is a hint and no proof, as plain content can begin with the same bytes.
bool has_protected_magic(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= 4 && std::memcmp(bytes.data(), protected_magic, 4) == 0;
}

AtRestResult<Bytes> seal_file_bytes(const FileKey& key, std::span<const std::uint8_t> content) {
    CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // The cipher is set without key or nonce first, because GCM must know the nonce length before
    // the nonce is handed over.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, nonce_size, nullptr) != 1)
        return std::unexpected(AtRestError::open_failed("bad file key"));
    Bytes out(content.size() + protected_overhead);
    std::memcpy(out.data(), protected_magic, 4);
    std::uint8_t* nonce = out.data() + 4;
    // A fresh nonce for each seal: GCM loses its protection when one repeats under the same key.
    // Sealing the same content twice therefore gives different bytes.
    if (getentropy(nonce, nonce_size) != 0) return std::unexpected(AtRestError::open_failed("could not make a nonce"));
    if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1)
        return std::unexpected(AtRestError::open_failed("bad file key"));
    int n = 0, tail = 0;
    std::uint8_t* body = out.data() + 4 + nonce_size;
    // GCM ciphertext is as long as its content, which the sum of n and tail checks. Five bytes of
    // content give n = 5 and tail = 0, with the tag at offset 21 of 37. Empty content skips the
    // update and still gets a tag. The tag can be fetched only after the final step.
    if ((!content.empty() && EVP_EncryptUpdate(ctx.get(), body, &n, content.data(), int(content.size())) != 1) ||
        EVP_EncryptFinal_ex(ctx.get(), body + n, &tail) != 1 || std::size_t(n + tail) != content.size() ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tag_size, body + content.size()) != 1)
        return std::unexpected(AtRestError::open_failed("could not encrypt a file"));
    return out;
}

// Damaged covers bytes too short for a seal, a missing magic and a tag that does not match. A
// wrong key and altered bytes look the same here, and protect_folder relies on this failure to
// tell plain content that begins with the magic from a real seal.
AtRestResult<Bytes> open_sealed_bytes(const FileKey& key, std::span<const std::uint8_t> sealed) {
    const AtRestError damaged = AtRestError::of(AtRestError::Kind::Damaged);
    if (sealed.size() < protected_overhead || !has_protected_magic(sealed)) return std::unexpected(damaged);
    CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    const std::uint8_t* nonce = sealed.data() + 4;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, nonce_size, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1)
        return std::unexpected(AtRestError::open_failed("bad file key"));
    // Cannot wrap below zero, since shorter input was turned away above. A file of 37 bytes holds
    // 5 of content, one of 32 holds none.
    std::size_t length = sealed.size() - protected_overhead;
    const std::uint8_t* body = sealed.data() + 4 + nonce_size;
    Bytes out(length);
    int n = 0, tail = 0;
    std::uint8_t tag[tag_size];
    // Copied out because the control call takes a pointer that is not const.
    std::memcpy(tag, body + length, tag_size);
    // The update fills out before anything is verified; the final step compares the tag, which has
    // to be set before it. The bytes may leave this function only once that step succeeds.
    if ((length > 0 && EVP_DecryptUpdate(ctx.get(), out.data(), &n, body, int(length)) != 1) ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tag_size, tag) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &tail) != 1)
        return std::unexpected(damaged);
    return out;
}

namespace {

// Shared end of the read functions. Bytes without the magic come back as they are, so plain files
// stay readable whether or not there is a key. With the magic, a missing key is an error rather
// than a reason to hand out ciphertext.
FileResult<Bytes> opened_protected(std::expected<RegularFile, NotRegular> file, std::uint64_t limit) {
    auto bytes = read_whole(std::move(file), limit);
    if (!bytes || !has_protected_magic(*bytes)) return bytes;
    auto key = current_file_key();
    if (!key) return std::unexpected(other(std::string(no_key_text)));
    auto content = open_sealed_bytes(*key, *bytes);
    if (!content) return std::unexpected(other(content.error().debug()));
    return std::move(*content);
}

}  // namespace

FileResult<Bytes> read_protected(const fs::path& path, std::uint64_t limit) {
    return opened_protected(open_regular_file(path), limit);
}

// The caller already holds the file open, so no name is looked up a second time.
FileResult<Bytes> read_protected_file(RegularFile file, std::uint64_t limit) {
    return opened_protected(std::move(file), limit);
}

FileResult<Bytes> read_protected_under(const fs::path& root, const fs::path& rel, std::uint64_t limit) {
    return opened_protected(open_regular_file_under(root, rel), limit);
}

// AT_FDCWD resolves a relative path against the working directory; an absolute path ignores it.
FileResult<> write_protected(const fs::path& path, std::span<const std::uint8_t> content) {
    return write_protected_in(AT_FDCWD, path.native(), content);
}

FileResult<> write_protected_in(int folder, const std::string& name, std::span<const std::uint8_t> content) {
    auto bytes = sealed_if_keyed(content);
    if (!bytes) return std::unexpected(bytes.error());
    // Never waited on, nor written into what is no file: a FIFO at the name
    // would hold the open, and a link to /dev/zero would take the bytes.
    auto written = write_regular_file_in(folder, name, *bytes);
    if (written) return {};
    // An entry that is no file is described and its kind kept; other failures carry the system's
    // error.
    if (!is_not_a_file(written.error().kind)) return std::unexpected(system_error(written.error().os_error));
    FileError error = other("found " + describe(written.error()));
    error.not_a_file = written.error().kind;
    return std::unexpected(std::move(error));
}

// The content is sealed before the target is touched, so a failed seal leaves the old file as it
// was.
FileResult<> write_protected_synced(const fs::path& path, std::span<const std::uint8_t> content) {
    auto bytes = sealed_if_keyed(content);
    if (!bytes) return std::unexpected(bytes.error());
    return replace_durably(path, *bytes);
}

FileResult<> write_protected_synced_in(int folder, const std::string& name, std::span<const std::uint8_t> content) {
    auto bytes = sealed_if_keyed(content);
    if (!bytes) return std::unexpected(bytes.error());
    return replace_durably(name, *bytes, folder);
}

// The text in found is read after "is", as in "data/x is a link, not a file", and not_turned_on
// follows it with no space between.
AtRestError refused_entry(const fs::path& shown, const std::string& found) {
    return AtRestError::open_failed(fmt::format(
        "{} is {}{} Move it out of the data folder and start Tolvar again. Your files are unchanged.", shown.string(),
        found, not_turned_on));
}

namespace {

// Collects regular files depth first. rel is the path below the starting folder and goes into the
// list; shown begins with that folder's own name and serves messages. For a file a/b in the folder
// data they are a/b and data/a/b. The first link, FIFO or device ends the walk with an error.
AtRestResult<> walk(int folder, const fs::path& rel, const fs::path& shown, std::vector<fs::path>& files) {
    auto names = durable_file::names_in(folder);
    if (!names) return std::unexpected(AtRestError::from(names.error()));
    for (const std::string& name : *names) {
        struct stat st {};
        // Not following links makes a link show up as itself, which the test for one below depends
        // on.
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // gone since the listing
            return std::unexpected(AtRestError::from(std::error_code(errno, std::generic_category())));
        }
        if (S_ISLNK(st.st_mode)) return std::unexpected(refused_entry(shown / name, "a link, not a file"));
        if (S_ISREG(st.st_mode)) {
            files.push_back(rel / name);
            continue;
        }
        if (!S_ISDIR(st.st_mode))
            return std::unexpected(refused_entry(shown / name, describe(NotRegular{kind_of_mode(st.st_mode), 0})));
        // Swapped for a link since the look, it is refused here (ENOTDIR), never gone through.
        auto inner = durable_file::Folder::open_in(folder, name);
        if (!inner) return std::unexpected(refused_entry(shown / name, "no folder of its own any more"));
        if (auto r = walk(inner->fd(), rel / name, shown / name, files); !r) return r;
    }
    return {};
}


// A copy of one file of a protected folder, both ends opened through their
// folders' descriptors: the source as checked (never a link, FIFO or device
// swapped in since the walk), the target new (nothing at its name written
// through), and no more than a protected file's bound read.
AtRestResult<> copy_file_in(int from, int to, const std::string& name, const fs::path& shown) {
    // Content is copied without being opened, so the bound has to leave room for the seal of the
    // largest file.
    constexpr std::uint64_t bound = largest_protected_content + protected_overhead;
    auto source = open_regular_file_in(from, name, bound);
    if (!source) {
        if (source.error().kind == NotRegularKind::missing) return {};  // gone since the listing
        if (source.error().kind == NotRegularKind::unreadable)
            return std::unexpected(AtRestError::from(std::error_code(source.error().os_error, std::generic_category())));
        return std::unexpected(refused_entry(shown, describe(source.error())));
    }
    auto copied = copy_opened_file_in(*source, to, name, bound);
    if (copied) return {};
    // The source passed the bound after it was opened, so it is refused by name like one found too
    // large at the start.
    if (copied.error().at_source && copied.error().why.kind == NotRegularKind::too_large)
        return std::unexpected(refused_entry(shown, describe(copied.error().why)));
    if (copied.error().why.os_error != 0)
        return std::unexpected(AtRestError::from(std::error_code(copied.error().why.os_error, std::generic_category())));
    return std::unexpected(AtRestError::from(std::make_error_code(std::errc::file_exists)));
}

// Unlike walk, this takes links along as links. What is neither link nor folder goes to
// copy_file_in, whose open refuses anything but a regular file. An error stops the copy and leaves
// what was already made in place.
AtRestResult<> copy_tree(int from, int to, const fs::path& shown) {
    auto names = durable_file::names_in(from);
    if (!names) return std::unexpected(AtRestError::from(names.error()));
    for (const std::string& name : *names) {
        struct stat st {};
        if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return std::unexpected(AtRestError::from(std::error_code(errno, std::generic_category())));
        }
        if (S_ISLNK(st.st_mode)) {
            // Put back as the link it is, never followed: the copy holds the link again, not what it led to.
            std::string target(static_cast<std::size_t>(PATH_MAX), '\0');
            const ssize_t n = ::readlinkat(from, name.c_str(), target.data(), target.size());
            // EINVAL means the entry is no longer a link, so it was swapped after the look above.
            if (n < 0 && errno == EINVAL) return std::unexpected(refused_entry(shown / name, "no link any more"));
            if (n < 0) return std::unexpected(AtRestError::from(std::error_code(errno, std::generic_category())));
            // readlinkat adds no terminator and returns the length, so the buffer is cut to it.
            target.resize(static_cast<std::size_t>(n));
            if (::symlinkat(target.c_str(), to, name.c_str()) != 0)
                return std::unexpected(AtRestError::from(std::error_code(errno, std::generic_category())));
        } else if (S_ISDIR(st.st_mode)) {
            auto inner = durable_file::Folder::open_in(from, name);
            if (!inner) return std::unexpected(refused_entry(shown / name, "no folder of its own any more"));
            // Fails if the name is already taken, so a tree is never merged into a subfolder that
            // was there before.
            if (::mkdirat(to, name.c_str(), 0700) != 0)
                return std::unexpected(AtRestError::from(std::error_code(errno, std::generic_category())));
            auto made = durable_file::Folder::open_in(to, name);
            if (!made) return std::unexpected(AtRestError::from(made.error()));
            if (auto r = copy_tree(inner->fd(), made->fd(), shown / name); !r) return r;
        } else if (auto r = copy_file_in(from, to, name, shown / name); !r) {
            return r;
        }
    }
    return {};
}

}  // namespace

// Paths in the result are relative to the folder. A missing folder is no error and gives an empty
// list.
AtRestResult<std::vector<fs::path>> files_to_protect(const fs::path& folder) {
    std::vector<fs::path> files;
    const fs::path shown = folder.filename();
    auto opened = own_folder::open_existing(folder);
    if (!opened && opened.error() == std::errc::no_such_file_or_directory) return files;
    if (!opened && opened.error() == std::errc::not_a_directory) {
        struct stat st {};
        // The open has already failed; this look just picks the wording, since a link and a plain
        // file give the same error.
        const bool link = ::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        return std::unexpected(refused_entry(shown, link ? "a link, not a folder" : "not a folder"));
    }
    if (!opened) return std::unexpected(AtRestError::from(opened.error()));
    if (auto r = walk(opened->fd(), {}, shown, files); !r) return std::unexpected(r.error());
    return files;
}

// Listing everything first also means that a link or device found anywhere in the tree stops the
// run before the first rewrite. A run that was cut short can be repeated, because files that
// already open under this key are passed over.
AtRestResult<> protect_folder(const fs::path& folder, const FileKey& key) {
    // Listed first: the rewrites add and rename siblings while we walk.
    auto files = files_to_protect(folder);
    if (!files) return std::unexpected(files.error());
    for (const fs::path& rel : *files) {
        // Each file's folder opened again from the data folder's descriptor,
        // so one swapped for a link since the listing is not written into.
        const fs::path inside = rel.has_parent_path() ? folder.filename() / rel.parent_path() : folder.filename();
        // For the folder /d/data and the file a/b.txt, this opens data/a starting from /d.
        auto parent = own_folder::open_path(folder.parent_path(), inside);
        if (!parent) return std::unexpected(refused_entry(folder.filename() / rel.parent_path(), "no folder of its own any more"));
        const std::string name = rel.filename().string();
        auto bytes = read_whole(open_regular_file_in(parent->fd(), name), largest_protected_content);
        if (!bytes && bytes.error().too_large) continue;
        // Swapped since the listing for a link or something no file: named as the walk names it.
        if (!bytes && bytes.error().not_a_file)
            return std::unexpected(refused_entry(folder.filename() / rel, describe(NotRegular{*bytes.error().not_a_file, 0})));
        if (!bytes) return std::unexpected(AtRestError::open_failed(bytes.error().message));
        // A plain file may happen to begin with the magic: only what opens
        // under this key counts as sealed, anything else is sealed now.
        if (has_protected_magic(*bytes) && open_sealed_bytes(key, *bytes)) continue;
        // Plain after all, it is content: past every kind's bound, it is no
        // file of ours, which a seal would only make larger.
        if (bytes->size() > largest_protected_content) continue;
        if (failure_injection::fail_at("at_rest::protect_folder::file"))
            return std::unexpected(AtRestError::open_failed("injected failure"));
        auto sealed = seal_file_bytes(key, *bytes);
        if (!sealed) return std::unexpected(sealed.error());
        if (auto written = replace_durably(name, *sealed, parent->fd()); !written)
            return std::unexpected(AtRestError::open_failed(written.error().message));
        // Comes after the replacement, so a process ended here leaves this file sealed and the
        // later ones still to do.
        failure_injection::kill_at("at_rest::protect_folder::file");
    }
    return {};
}

// The source is opened before the target, so a missing source succeeds without a target being
// opened.
AtRestResult<> copy_folder(const fs::path& from, const fs::path& to) {
    auto source = own_folder::open_existing(from);
    if (!source && source.error() == std::errc::no_such_file_or_directory) return {};
    if (!source && source.error() == std::errc::not_a_directory)
        return std::unexpected(refused_entry(from.filename(), "not a folder"));
    if (!source) return std::unexpected(AtRestError::from(source.error()));
    auto target = own_folder::open(to);
    if (!target) return std::unexpected(AtRestError::from(target.error()));
    return copy_tree(source->fd(), target->fd(), from.filename());
}

}  // namespace tolvar::at_rest
