#include "chat/attachments.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "at_rest/protected_files.h"
#include "ascii.h"
#include "base64.h"
#include "bounded_child/bounded_child.h"
#include "memory/records.h"
#include "formats/reader.h"
#include "docx/extract.h"
#include "durable_file.h"
#include "engine/random.h"
#include "formats/decoders.h"
#include "formats/picture_kind.h"
#include "formats/picture_work.h"
#include "pdf_text/text_layer.h"
#include "own_folder.h"
#include "regular_file.h"
#include "text.h"
#include "utf8.h"

namespace tolvar::chat {

namespace fs = std::filesystem;

namespace {

struct Kind {
    std::string_view extension;
    std::string_view kind;
    std::string_view mime;
    std::uint64_t limit;
};

constexpr std::array kinds = {
    Kind{"png", "image", "image/png", image_limit},    Kind{"jpg", "image", "image/jpeg", image_limit},
    Kind{"jpeg", "image", "image/jpeg", image_limit},  Kind{"gif", "image", "image/gif", image_limit},
    Kind{"webp", "image", "image/webp", image_limit},  Kind{"pdf", "document", "application/pdf", pdf_limit},
    Kind{"docx", "document", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", docx_limit},
};
constexpr std::array<std::string_view, 30> text_extensions = {
    "txt", "md",   "markdown", "csv", "tsv", "json", "yaml", "yml", "toml", "xml", "html", "htm", "log", "rs", "py",
    "js",  "ts",   "tsx",      "jsx", "c",   "h",    "cpp",  "java", "go",  "rb",  "sh",   "sql", "css", "ini", "cfg"};

std::optional<Kind> kind_of(std::string_view extension) {
    for (const auto& k : kinds)
        if (k.extension == extension) return k;
    for (auto e : text_extensions)
        if (e == extension) return Kind{e, "document", "text/plain", text_limit};
    return std::nullopt;
}

// The entry a picture takes whatever its name: its media type is set by
// what it is kept as.
Kind picture_kind_entry() { return Kind{"", "image", "", image_limit}; }

CoreError refuse(std::string reason) { return errors::InvalidChatOperation{std::move(reason)}; }

// The text after the last "."; none when there is no dot or it comes first.
std::string extension_of(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return ascii::lower(name.substr(dot + 1));
}

CoreError picture_too_large() {
    return refuse(fmt::format("the picture is larger than {} megapixels; send a smaller copy of it",
                              formats::picture_pixel_budget / 1'000'000));
}

formats::PictureSignature signature_of(std::span<const std::uint8_t> bytes) {
    return formats::picture_signature(bytes.first(std::min(bytes.size(), formats::picture_head_bytes)));
}

// The media type of a picture that every model's reader takes as it is
// (PNG, JPEG or GIF), by its first bytes whatever its name says. An
// arithmetic-coded JPEG is written anew: the engine reads Huffman-coded ones.
std::optional<std::string_view> kept_picture_type(std::span<const std::uint8_t> b) {
    switch (signature_of(b).kind) {
        case formats::PictureKind::png: return "image/png";
        case formats::PictureKind::jpeg:
            if (formats::jpeg_arithmetic(b.data(), b.size())) return std::nullopt;
            return "image/jpeg";
        case formats::PictureKind::gif: return "image/gif";
        default: return std::nullopt;
    }
}

// A picture of a kind this computer cannot read, named, whatever the file is called.
CoreError unreadable_kind(formats::PictureKind kind) {
    return refuse("the file is " + formats::unreadable_kind_words(kind));
}

struct ModelPicture {
    std::vector<std::uint8_t> bytes;
    std::string_view mime;
    std::string_view extension;  // of a picture written anew, else empty
};

// A picture written anew in the reader program under a deadline: the
// decoders (WebP's, TIFF's) cannot be interrupted, and the walk before
// (formats::picture_work) knows the costly forms of JPEG and PNG only.
// The codes are convert_picture's, -7 past the deadline and -8 its reader
// stopped from outside.
std::expected<formats::ConvertedPicture, int> converted_in_child(std::span<const std::uint8_t> bytes) {
    bounded_child::Budget budget;
    budget.time = std::chrono::seconds(20);
    budget.answer_bytes = image_limit + 1;
    const auto outcome = bounded_child::run(budget, {formats::reader::convert, {std::to_string(image_limit)}, bytes});
    if (outcome.end == bounded_child::End::too_slow || outcome.end == bounded_child::End::too_big) return std::unexpected(-7);
    if (outcome.end == bounded_child::End::stopped) return std::unexpected(-8);
    if (outcome.end != bounded_child::End::answered || outcome.answer.empty()) return std::unexpected(-1);
    const char head = outcome.answer[0];
    if (head != 'J' && head != 'P') return std::unexpected('0' - head);
    return formats::ConvertedPicture{{outcome.answer.begin() + 1, outcome.answer.end()}, head == 'J'};
}

// The picture as every model's reader takes it: as it is when it is PNG,
// JPEG or GIF, else (WebP, TIFF and the like) written anew by the file
// readers, no larger than a picture may be attached.
Result<ModelPicture> model_picture_of(std::vector<std::uint8_t> bytes) {
    if (const auto kind = formats::refused_picture_kind(bytes, false); kind != formats::PictureKind::none)
        return std::unexpected(unreadable_kind(kind));
    if (check_picture(bytes) == PictureCheck::too_large) return std::unexpected(picture_too_large());
    if (const auto work = formats::picture_work(bytes.data(), bytes.size()); work.problem != formats::PictureWorkProblem::none)
        return std::unexpected(refuse(fmt::format("the picture {}, which asks too much work to read; save it again as PNG or JPEG",
                                                  formats::picture_work_words(work))));
    if (auto type = kept_picture_type(bytes)) return ModelPicture{std::move(bytes), *type, {}};
    auto written = formats::reader_program() ? converted_in_child(bytes) : std::unexpected(-1);
    if (written && written->jpeg) return ModelPicture{std::move(written->bytes), "image/jpeg", "jpg"};
    if (written) return ModelPicture{std::move(written->bytes), "image/png", "png"};
    if (written.error() == -4) return std::unexpected(picture_too_large());
    if (written.error() == -7)
        return std::unexpected(refuse("the picture took too long to read, so it was not read; send it as a PNG or JPEG file"));
    if (written.error() == -8)
        return std::unexpected(refuse(pdf_text::reader_stopped_detail));
    if (written.error() == -5)
        return std::unexpected(refuse(fmt::format("the picture would be larger than {} MB as a PNG or JPEG file, "
                                                  "the kinds a model reads; send a smaller copy of it",
                                                  image_limit / 1'048'576)));
    // The kinds whose readers take only some of their forms are named, so the person knows what to change.
    if (const auto kind = formats::refused_picture_kind(bytes, true); kind != formats::PictureKind::none)
        return std::unexpected(unreadable_kind(kind));
    return std::unexpected(refuse("the picture cannot be read; send it as a PNG or JPEG file"));
}

// The stored file's name for a picture: its own, or with the extension of
// the kind it was written anew as.
std::string picture_file_name(const std::string& name, const ModelPicture& picture) {
    if (picture.extension.empty()) return name;
    const auto dot = name.rfind('.');
    return fmt::format("{}.{}", dot == std::string::npos || dot == 0 ? name : name.substr(0, dot), picture.extension);
}

CoreError too_large(std::uint64_t size, std::uint64_t limit) {
    return refuse(fmt::format("the file is {:.1f} MB; the limit for this kind of file is {} MB",
                              static_cast<double>(size) / 1'000'000.0, limit / 1'048'576));
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A text kept in an attachment's own folder, read through no link at the
// attachments folder, the attachment's folder or the file's name.
std::optional<std::string> read_text(const fs::path& attachments, const std::string& id, const char* name,
                                     std::uint64_t limit) {
    auto bytes = at_rest::read_protected_under(attachments.parent_path(), attachments.filename() / id / name, limit);
    if (!bytes) return std::nullopt;
    std::string text(bytes->begin(), bytes->end());
    if (!utf8::is_valid(text)) return std::nullopt;
    return text;
}

// The text layer when it has text, else the pages read one by one.
// `slow` says a refusal was for the work its reading took (its CPU time past
// a budget), which the same bytes would take again; a clock run out says
// nothing of them.
Result<std::string> pdf_rule(const std::vector<std::uint8_t>& bytes, const pdf_text::PageReader& pages, bool& slow) {
    const auto deadline = pdf_text::Deadline::from_now();
    auto layer = pdf_text::text_layer(bytes, deadline);
    slow = !layer && layer.error().too_slow;
    if (!layer) return std::unexpected(refuse(fmt::format("Cannot read text from that PDF: {}", layer.error().detail)));
    if (!utf8::trim(*layer).empty()) return std::move(*layer);
    auto read = pdf_text::read_pages(pages, bytes, {}, {}, deadline);
    slow = !read && read.error() == pdf_text::PagesError::too_slow;
    if (!read && read.error() == pdf_text::PagesError::too_many_pages)
        return std::unexpected(refuse(fmt::format("That PDF has no text layer, and it has more than {} pages to read "
                                                  "from their pictures.", pdf_text::recognised_page_limit)));
    if (!read && read.error() == pdf_text::PagesError::too_slow)
        return std::unexpected(refuse(fmt::format("That PDF took too long to read: one of its pages took more than {} "
                                                  "seconds to read from its picture, so it was not read.",
                                                  pdf_text::recognised_page_time.count() / 1000)));
    if (!read && read.error() == pdf_text::PagesError::out_of_time)
        return std::unexpected(refuse(pdf_text::out_of_time_text(true)));
    if (const char* detail = read ? nullptr : pdf_text::reader_detail(read.error()))
        return std::unexpected(refuse(fmt::format("Cannot read text from that PDF: {}", detail)));
    if (!read) return std::unexpected(refuse("That PDF has no text layer (it may be a scan), so there is nothing to read."));
    return std::move(*read);
}

Result<std::string> extract_text(std::string_view extension, const std::vector<std::uint8_t>& bytes) {
    if (extension == "docx") {
        auto text = docx::extract_text(bytes);
        if (!text) return std::unexpected(refuse(std::string(docx::message(text.error()))));
        return std::move(*text);
    }
    std::string text(bytes.begin(), bytes.end());
    if (!utf8::is_valid(text)) return std::unexpected(refuse("the file is not valid UTF-8 text"));
    return text;
}

// Whether `inner`, fully resolved, lies inside the resolved `outer`.
// Files of the kernel's own file systems (/proc, /sys and the like) look
// like regular files but hold the system's state, a process's environment
// among it.
bool is_system_file(int fd) {
    struct statfs fs_info {};
    if (::fstatfs(fd, &fs_info) != 0) return true;
    switch (static_cast<unsigned long>(fs_info.f_type)) {
        case PROC_SUPER_MAGIC: case SYSFS_MAGIC: case DEBUGFS_MAGIC: case TRACEFS_MAGIC: case SECURITYFS_MAGIC:
        case CGROUP_SUPER_MAGIC: case CGROUP2_SUPER_MAGIC: case BPF_FS_MAGIC: case PSTOREFS_MAGIC: case EFIVARFS_MAGIC:
            return true;
        default:
            return false;
    }
}

// Whether a file with more than one name is also one of the data folder's
// own files under another name (a hard link): its device and inode are
// looked for there, links not followed.
bool is_linked_from(const struct stat& st, const fs::path& root) {
    if (st.st_nlink < 2) return false;
    struct stat root_st {};
    if (::lstat(root.c_str(), &root_st) != 0) return false;
    if (root_st.st_dev != st.st_dev) return false;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
         it.increment(ec)) {
        struct stat entry {};
        if (::lstat(it->path().c_str(), &entry) == 0 && entry.st_ino == st.st_ino && entry.st_dev == st.st_dev) return true;
    }
    return static_cast<bool>(ec);  // a folder that cannot be searched is not known to be clear
}

bool lies_in(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

bool is_attachment_id(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

std::string_view cut_text(std::string_view text, std::size_t n) {
    if (n >= text.size()) return text;
    std::string_view prefix = text.substr(0, text::floor_char_boundary(text, n));
    auto line = prefix.rfind('\n');
    if (line != std::string_view::npos && line > n / 2) return prefix.substr(0, line);
    return prefix;
}

std::string safe_attachment_name(std::string_view name) {
    std::string mapped;
    std::size_t at = 0;
    while (at < name.size()) {
        const char32_t c = utf8::next(name, at);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '/' || c == ':' || c == '\\')
            mapped.push_back('_');
        else
            utf8::append(mapped, c);
    }
    // The one shown-name rule: it reads in the order its bytes run, and an
    // emoji made of joined pictures stays one picture.
    const std::string out = utf8::shown(mapped);
    const auto first = out.find_first_not_of('.');
    if (first == std::string::npos) return {};
    const auto last = out.find_last_not_of('.');
    return out.substr(first, last - first + 1);
}

json::Value to_json(const StoredAttachment& stored) {
    json::Value out = to_json(stored.view);
    out["path"] = stored.path;
    return out;
}

json::Parsed<StoredAttachment> read_stored_attachment(const json::Value& value) {
    if (!value.is_object()) return std::unexpected(json::invalid_type(value, "struct StoredAttachment"));
    StoredAttachment out;
    out.view = TRY(read_attachment_view(value));
    out.path = TRY(json::required_string(value, "path"));
    return out;
}

namespace {

std::optional<std::uint64_t> kind_limit(const AttachmentView& v) {
    // A picture made here is kept as an image is, under its own kind.
    const std::string_view kept_as = v.kind == "picture" ? std::string_view("image") : std::string_view(v.kind);
    // The limit is the one its media type was taken under at attach.
    std::optional<std::uint64_t> limit;
    for (const auto& k : kinds)
        if (k.kind == kept_as && k.mime == v.mime) limit = k.limit;
    if (v.kind == "document" && v.mime == "text/plain") limit = text_limit;
    return limit;
}

}  // namespace

std::optional<std::string> stored_attachment_refusal(const StoredAttachment& stored) {
    const auto& v = stored.view;
    if (!is_attachment_id(v.id) || v.id.size() > 64) return "its id is not an attachment id";
    // A picture made here is kept as an image is, under its own kind.
    const std::string_view kept_as = v.kind == "picture" ? std::string_view("image") : std::string_view(v.kind);
    if (kept_as != "image" && kept_as != "document") return "its kind is not one a file here is kept as";
    if (!utf8::is_valid(v.name) || v.name.empty() || safe_attachment_name(v.name) != v.name)
        return "its name is not one a file here is shown by";
    const auto limit = kind_limit(v);
    if (!limit) return "its media type is not one a file here is kept as";
    if (v.bytes > *limit) return fmt::format("its size is past the {} MB limit of its kind", *limit / 1'048'576);
    // The write keeps a file as "<id>/<its name>": one name in its own folder.
    const std::string_view path = stored.path;
    const std::string own = v.id + "/";
    if (!path.starts_with(own)) return "its path is not in its own folder";
    const auto file = path.substr(own.size());
    if (file.empty() || file == "." || file == ".." || file.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos ||
        !utf8::is_valid(file) || utf8::has_unshown(file))
        return "its path is not one file name in its own folder";
    return std::nullopt;
}

std::vector<StoredAttachment> stored_attachments(std::string_view list_json) {
    std::vector<StoredAttachment> out;
    auto list = json::parse(list_json);
    if (!list || !list->is_array()) return out;
    for (const auto& item : *list)
        if (auto stored = read_stored_attachment(item)) out.push_back(std::move(*stored));
    return out;
}

std::string attachments_json(const std::vector<StoredAttachment>& list) {
    json::Value out = json::Value::array();
    for (const auto& a : list) out.push_back(to_json(a));
    return json::dump(out);
}

json::Value to_json(const AttachmentFileView& view) {
    json::Value out = to_json(view.view);
    out["preview"] = json::or_null(view.preview);
    out["thumbnail"] = json::or_null(view.thumbnail);
    return out;
}

Result<std::string> Attachments::text_of(std::string_view extension, const std::vector<std::uint8_t>& bytes) {
    if (extension != "pdf") return extract_text(extension, bytes);
    const std::string digest = memory::sha256_hex({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    {
        std::lock_guard lock(words_->mutex);
        if (auto it = words_->slow_pdfs.find(digest); it != words_->slow_pdfs.end()) return std::unexpected(it->second);
    }
    bool slow = false;
    auto text = pdf_rule(bytes, pages_, slow);
    if (!text && slow) {
        std::lock_guard lock(words_->mutex);
        // The oldest goes first: the PDFs at hand are the newest.
        if (words_->slow_pdfs.size() >= slow_pdfs_kept) {
            words_->slow_pdfs.erase(words_->slow_order.front());
            words_->slow_order.pop_front();
        }
        if (words_->slow_pdfs.emplace(digest, text.error()).second) words_->slow_order.push_back(digest);
    }
    return text;
}

Result<StoredAttachment> Attachments::attach(const fs::path& path) {
    // Non-blocking, so a FIFO or a device answers at once instead of
    // waiting; not through a link, which could point anywhere (the app's own
    // environment in /proc, a data file); the kind and the size are the
    // opened file's own.
    auto opened = open_regular_file(path, std::nullopt, LastLink::refuse);
    if (!opened) {
        const NotRegular why = opened.error();
        if (why.kind == NotRegularKind::link)
            return std::unexpected(refuse("the file is a link; attach the file it points to"));
        if (is_not_a_file(why.kind)) return std::unexpected(CoreError(errors::NotAFile{why.kind}));
        return std::unexpected(refuse(fmt::format("cannot read the file: {}", describe(why))));
    }
    Fd file{opened->release()};
    struct stat st {};
    if (::fstat(file.fd, &st) != 0)
        return std::unexpected(refuse(fmt::format("cannot read the file: {}", describe(NotRegular{NotRegularKind::unreadable, errno}))));
    if (is_system_file(file.fd)) return std::unexpected(CoreError(errors::NotAFile{NotRegularKind::other}));
    if (!no_read_root_.empty()) {
        std::error_code ec;
        const auto opened = fs::read_symlink(fmt::format("/proc/self/fd/{}", file.fd), ec);
        const auto root = fs::weakly_canonical(no_read_root_, ec);
        if (opened.empty() || lies_in(opened, root) || is_linked_from(st, root))
            return std::unexpected(refuse("This file cannot be opened here."));
    }

    const auto component = path.filename().native();
    if (component.empty() || !utf8::is_valid(component)) return std::unexpected(refuse("the file has no usable name"));
    const std::string name = safe_attachment_name(component);
    if (name.empty()) return std::unexpected(refuse("the file has no usable name"));
    std::string extension = extension_of(component);
    auto kind = kind_of(extension);
    // A picture is judged by its bytes, whatever it is called: a TIFF named
    // .tiff is a picture as much as one named .png. A signature that text
    // can also begin with decides only where the name does not.
    std::array<std::uint8_t, formats::picture_head_bytes> head{};
    ssize_t head_size = -1;
    do head_size = ::pread(file.fd, head.data(), head.size(), 0);
    while (head_size < 0 && errno == EINTR);
    if (head_size < 0) return std::unexpected(refuse(fmt::format("cannot read the file: {}", describe(NotRegular{NotRegularKind::unreadable, errno}))));
    // A PDF is read as one whatever it is called, or with no name at all.
    if (head_size >= 5 && std::memcmp(head.data(), "%PDF-", 5) == 0 && (!kind || kind->kind == "image")) {
        extension = "pdf";
        kind = kind_of(extension);
    }
    const auto picture = formats::picture_signature(std::span(head).first(static_cast<std::size_t>(head_size)));
    if (picture.kind != formats::PictureKind::none && (!picture.weak || !kind || kind->kind == "image")) {
        if (const auto refused = formats::refused_picture_kind(std::span(head).first(static_cast<std::size_t>(head_size)), false);
            refused != formats::PictureKind::none)
            return std::unexpected(unreadable_kind(refused));
        kind = picture_kind_entry();
    }
    if (!kind) return std::unexpected(refuse(fmt::format("files of type .{} are not supported yet", extension)));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kind->limit) return std::unexpected(too_large(size, kind->limit));

    // At most one byte past the limit: a file that grew after fstat is
    // refused without reading it whole.
    std::vector<std::uint8_t> bytes;
    bytes.reserve(size);
    std::array<std::uint8_t, 65536> chunk{};
    while (bytes.size() <= kind->limit) {
        const std::size_t want = std::min<std::uint64_t>(chunk.size(), kind->limit + 1 - bytes.size());
        const ssize_t n = ::read(file.fd, chunk.data(), want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(refuse(fmt::format("cannot read the file: {}", describe(NotRegular{NotRegularKind::unreadable, errno}))));
        if (n == 0) break;
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
    }
    if (bytes.size() > kind->limit) return std::unexpected(too_large(bytes.size(), kind->limit));
    if (kind->kind == "image") return write_picture(name, std::move(bytes));

    std::optional<std::string> text;
    if (kind->kind == "document") text = TRY(text_of(extension, bytes));

    StoredAttachment record;
    record.view.kind = kind->kind;
    record.view.name = name;
    record.view.bytes = size;
    record.view.mime = kind->mime;
    return write_new(std::move(record), name, &bytes, text);
}

Result<StoredAttachment> Attachments::receive(std::string_view file_name, const std::optional<std::string>& picture_base64,
                                              const std::optional<std::string>& text, std::uint64_t declared_bytes) {
    if (!utf8::is_valid(file_name)) return std::unexpected(refuse("the file has no usable name"));
    const std::string name = safe_attachment_name(file_name);
    if (name.empty()) return std::unexpected(refuse("the file has no usable name"));
    auto dot = name.rfind('.');
    const std::string extension = dot == std::string::npos ? std::string() : ascii::lower(std::string_view(name).substr(dot + 1));
    auto kind = kind_of(extension);
    // A picture sent as one is judged by its bytes, whatever it is called.
    if (picture_base64 || (kind && kind->kind == "image")) {
        auto decoded = base64::decode_strict(picture_base64.value_or(""));
        if (!decoded) return std::unexpected(refuse("the picture arrived as text that is not base64"));
        if (decoded->size() > image_limit) return std::unexpected(too_large(decoded->size(), image_limit));
        return write_picture(name, std::move(*decoded));
    }
    if (!kind) return std::unexpected(refuse(fmt::format("files of type .{} are not supported yet", extension)));
    StoredAttachment record;
    record.view.kind = kind->kind;
    record.view.name = name;
    record.view.mime = kind->mime;
    if (declared_bytes > kind->limit) return std::unexpected(too_large(declared_bytes, kind->limit));
    record.view.bytes = declared_bytes;
    if (!text) return std::unexpected(refuse("cannot store the file: a document arrived with no text"));
    return write_new(std::move(record), std::nullopt, nullptr, text);
}

Result<StoredAttachment> Attachments::write_picture(const std::string& name, std::vector<std::uint8_t> bytes) {
    const std::uint64_t given = bytes.size();
    auto picture = TRY(model_picture_of(std::move(bytes)));
    StoredAttachment record;
    record.view.kind = "image";
    record.view.name = name;
    // The size of the person's file, as its chip says beside its name, even
    // when what is kept was written anew as another kind.
    record.view.bytes = given;
    record.view.mime = std::string(picture.mime);
    return write_new(std::move(record), picture_file_name(name, picture), &picture.bytes, std::nullopt);
}

Result<StoredAttachment> Attachments::write_new(StoredAttachment record, const std::optional<std::string>& file_name,
                                                const std::vector<std::uint8_t>* bytes,
                                                const std::optional<std::string>& text) {
    auto id = engine::random_hex(8);
    if (!id) return std::unexpected(refuse(fmt::format("cannot store the file: {}", id.error().message())));
    auto cannot = [](const std::error_code& ec) { return std::unexpected(refuse(fmt::format("cannot store the file: {}", ec.message()))); };
    auto own = own_folder::open(folder_);
    if (!own) return cannot(own.error());
    if (::mkdirat(own->fd(), id->c_str(), 0700) != 0) return cannot(std::error_code(errno, std::generic_category()));
    auto opened = durable_file::Folder::open_in(own->fd(), *id);
    if (!opened) return cannot(opened.error());
    const int dir = opened->fd();
    record.view.id = *id;
    record.path = file_name ? fmt::format("{}/{}", *id, *file_name) : fmt::format("{}/text.txt", *id);
    auto written = [&]() -> at_rest::FileResult<> {
        if (file_name && bytes) TRY(at_rest::write_protected_in(dir, *file_name, *bytes));
        if (text) {
            TRY(at_rest::write_protected_in(dir, "text.txt", bytes_of(cut_text(*text, kept_text_bytes))));
            if (text->size() > kept_text_bytes)
                TRY(at_rest::write_protected_in(dir, "text.cut", bytes_of(std::to_string(text->size()))));
        }
        return at_rest::write_protected_in(dir, "meta.json", bytes_of(json::dump(to_json(record))));
    }();
    if (!written) {
        durable_file::remove_tree_in(own->fd(), *id);
        return std::unexpected(refuse(fmt::format("cannot store the file: {}", written.error().message)));
    }
    return record;
}

Result<StoredAttachment> Attachments::get(std::string_view attachment_id) {
    const auto missing = [&] { return std::unexpected(refuse(fmt::format("no attachment {}", attachment_id))); };
    if (!is_attachment_id(attachment_id)) return missing();
    // The attachments folder is the data folder's own: its record is read
    // through no link at the folder, the attachment's folder or the record.
    auto bytes = at_rest::read_protected_under(folder_.parent_path(),
                                               folder_.filename() / std::string(attachment_id) / "meta.json",
                                               meta_record_bytes);
    if (!bytes && bytes.error().too_large)
        return std::unexpected(refuse(fmt::format("attachment {} cannot be read: its record is larger than the {} KB a "
                                                  "record can be", attachment_id, meta_record_bytes / 1024)));
    if (!bytes) return missing();
    auto value = json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    const auto damaged = [&] { return std::unexpected(refuse(fmt::format("attachment {} is damaged", attachment_id))); };
    if (!value) return damaged();
    auto record = read_stored_attachment(*value);
    if (!record) return damaged();
    return std::move(*record);
}

Result<> Attachments::remove(std::string_view attachment_id) {
    const auto missing = [&] { return std::unexpected(refuse(fmt::format("no attachment {}", attachment_id))); };
    if (!is_attachment_id(attachment_id)) return missing();
    // The attachments folder reached through no link: one moved elsewhere
    // and linked back loses nothing where it now lies.
    auto attachments = own_folder::open_existing(folder_);
    if (!attachments) return missing();
    const std::string id(attachment_id);
    auto own = durable_file::Folder::open_in(attachments->fd(), id);
    struct stat st {};
    // A link in the folder's place holds no record of ours: nothing is removed through it.
    if (!own || ::fstatat(own->fd(), "meta.json", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return missing();
    durable_file::remove_tree_in(attachments->fd(), id);
    forget_words(attachment_id);
    if (::fstatat(attachments->fd(), id.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return std::unexpected(refuse("cannot remove the file"));
    return {};
}

void Attachments::remove_paths(const std::vector<UntrustedAttachmentPath>& paths) {
    for (const auto& p : paths) {
        const std::string_view path = p.path;
        const std::string_view first = path.substr(0, path.find('/'));
        if (!is_attachment_id(first) || path.find("..") != std::string_view::npos) continue;
        if (auto attachments = own_folder::open_existing(folder_))
            durable_file::remove_tree_in(attachments->fd(), std::string(first));
        forget_words(first);
    }
}

void Attachments::forget_words(std::string_view attachment_id) {
    // A removed file's words stay in no memory; the other pictures' stay
    // read, as reading one again costs the text reader seconds.
    const std::string folder = fmt::format("/{}/", attachment_id);
    const auto its_own = [&](const auto& entry) {
        const std::string_view key = entry.first;
        return key.substr(0, key.find('\n')).find(folder) != std::string_view::npos;
    };
    std::lock_guard lock(words_->mutex);
    std::erase_if(words_->by_file, its_own);
    std::erase_if(words_->sizes, its_own);
}

std::string Attachments::reading_key(const OpenedFile& opened) {
    struct stat st {};
    if (::fstat(opened.file.fd(), &st) != 0) return {};
    return fmt::format("{}\n{}\n{}.{:09}", opened.path.native(), st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

std::expected<Attachments::OpenedFile, NotRegular> Attachments::file_of(const StoredAttachment& stored) {
    const auto none = std::unexpected(NotRegular{NotRegularKind::missing, 0});
    if (!is_attachment_id(stored.id())) return none;
    // The record names a file below its own id's folder, in plain parts.
    const fs::path rel(stored.path);
    auto part = rel.begin();
    if (rel.is_absolute() || part == rel.end() || *part != stored.id() || ++part == rel.end()) return none;
    // The attachments folder is the data folder's own: reached from the data
    // folder's descriptor, each folder below it and the file itself opened
    // refusing a link, so what is read is what was checked.
    auto file = open_regular_file_under(folder_.parent_path(), folder_.filename() / rel);
    if (!file) return std::unexpected(file.error());
    return OpenedFile{std::move(*file), folder_ / rel};
}

AttachmentFileView Attachments::file_view(const StoredAttachment& stored) {
    AttachmentFileView out{stored.view, std::nullopt, std::nullopt};
    if (stored.kind() == "image") {
        // The kept file's own size decides, not the recorded one: a picture
        // written anew can be many times the size of the one attached.
        if (auto opened = file_of(stored); opened && opened->file.size() <= thumbnail_limit + 1024)
            if (auto bytes = at_rest::read_protected_file(std::move(opened->file), thumbnail_limit))
                out.thumbnail = base64::encode(*bytes);
        return out;
    }
    if (auto text = read_text(folder_, stored.id(), "text.txt", kept_text_bytes);
        text && is_attachment_id(stored.id())) {
        const auto trimmed = utf8::trim(*text);
        if (utf8::char_count(trimmed) > preview_chars)
            out.preview = std::string(utf8::first_chars(trimmed, preview_chars)) + "...";
        else
            out.preview = std::string(trimmed);
    }
    return out;
}

AttachmentPrompt Attachments::prompt_text(const StoredAttachment& stored, bool sees_pictures) {
    AttachmentPrompt out;
    out.name = stored.view.name;
    if (stored.kind() == "image") {
        out.picture = true;
        out.text = sees_pictures ? "The picture is sent with this message."
                                 : "The current model cannot see images, so the picture was not sent. Say so if asked "
                                   "about it.";
        return out;
    }
    if (is_attachment_id(stored.id())) {
        if (auto cut = read_text(folder_, stored.id(), "text.cut", cut_mark_bytes)) {
            out.cut = true;
            if (auto n = ascii::parse_unsigned(utf8::trim(*cut))) out.full_length = *n;
        }
        if (auto text = read_text(folder_, stored.id(), "text.txt", kept_text_bytes)) {
            out.text = std::move(*text);
            return out;
        }
    }
    auto opened = file_of(stored);
    const auto limit = kind_limit(stored.view);
    const fs::path name = opened ? opened->path.filename() : fs::path();
    auto bytes = opened && limit ? at_rest::read_protected_file(std::move(opened->file), *limit)
                                 : at_rest::FileResult<at_rest::Bytes>(std::unexpected(at_rest::FileError{}));
    if (!bytes) {
        out.unreadable = true;
        return out;
    }
    auto text = text_of(extension_of(name.native()), *bytes);
    if (!text) {
        out.unreadable = true;
        return out;
    }
    out.text = std::string(cut_text(*text, kept_text_bytes));
    if (text->size() > kept_text_bytes) {
        out.cut = true;
        out.full_length = text->size();
    }
    return out;
}

PictureCheck check_picture(std::span<const std::uint8_t> bytes) {
    const auto* d = formats::decoders();
    if (!d || !d->picture_pixels) return PictureCheck::unreadable;
    // Walked first: a form no reader here decodes has no header they read.
    if (formats::picture_work(bytes.data(), bytes.size()).problem != formats::PictureWorkProblem::none)
        return PictureCheck::too_costly;
    const std::int64_t pixels = d->picture_pixels(bytes);
    if (pixels <= 0) return PictureCheck::unreadable;
    if (static_cast<std::uint64_t>(pixels) > formats::picture_pixel_budget) return PictureCheck::too_large;
    return PictureCheck::fits;
}

std::expected<std::pair<std::string, std::string>, PictureCheck> Attachments::model_picture(
    const StoredAttachment& stored) {
    if (stored.kind() != "image") return std::unexpected(PictureCheck::unreadable);
    if (is_refused(stored)) return std::unexpected(PictureCheck::unreadable);
    auto opened = file_of(stored);
    if (!opened) return std::unexpected(PictureCheck::unreadable);
    auto bytes = at_rest::read_protected_file(std::move(opened->file), image_limit);
    if (!bytes) return std::unexpected(bytes.error().too_large ? PictureCheck::too_large : PictureCheck::unreadable);
    // A model's reader decodes every pixel the header claims.
    if (auto check = check_picture(*bytes); check != PictureCheck::fits) return std::unexpected(check);
    auto picture = model_picture_of(std::move(*bytes));
    if (!picture) return std::unexpected(PictureCheck::unreadable);
    return std::pair{std::string(picture->mime), base64::encode(picture->bytes)};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> Attachments::model_picture_size(const StoredAttachment& stored) {
    if (stored.kind() != "image" || is_refused(stored)) return std::nullopt;
    auto opened = file_of(stored);
    if (!opened) return std::nullopt;
    const std::string key = reading_key(*opened);
    if (!key.empty()) {
        std::lock_guard lock(words_->mutex);
        if (auto it = words_->sizes.find(key); it != words_->sizes.end()) return it->second;
    }
    auto read = [&]() -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
        auto bytes = at_rest::read_protected_file(std::move(opened->file), image_limit);
        if (!bytes || check_picture(*bytes) != PictureCheck::fits) return std::nullopt;
        const auto* d = formats::decoders();
        std::uint32_t width = 0, height = 0;
        // A picture written anew for the model keeps its size, so the stored header says it.
        if (!d || !d->picture_size || !d->picture_size(*bytes, width, height)) width = height = 0;
        return std::pair{width, height};
    };
    auto size = read();
    if (!key.empty()) {
        std::lock_guard lock(words_->mutex);
        // The pictures of the drafts and questions at hand; a few bytes each.
        if (words_->sizes.size() >= 256) words_->sizes.clear();
        words_->sizes.emplace(key, size);
    }
    return size;
}

Result<> Attachments::mark_refused(const StoredAttachment& stored, std::string_view reason) {
    if (!is_attachment_id(stored.id())) return std::unexpected(refuse(fmt::format("no attachment {}", stored.id())));
    // The attachment's own folder reached through no link, so the mark is
    // never written into a folder elsewhere.
    auto attachments = own_folder::open_existing(folder_);
    auto own = attachments ? durable_file::Folder::open_in(attachments->fd(), stored.id()) : std::move(attachments);
    if (!own) return std::unexpected(refuse(fmt::format("cannot mark the picture: {}", own.error().message())));
    // Whatever else sits at the mark's name in the attachment's own folder (a
    // FIFO, a socket, a link) is no mark: it is taken away, never waited on.
    struct stat st {};
    if (::fstatat(own->fd(), "refused", &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        ::unlinkat(own->fd(), "refused", 0);
    auto written = at_rest::write_protected_in(own->fd(), "refused", bytes_of(reason));
    if (!written) return std::unexpected(refuse(fmt::format("cannot mark the picture: {}", written.error().message)));
    return {};
}

bool Attachments::is_refused(const StoredAttachment& stored) {
    if (!is_attachment_id(stored.id())) return false;
    auto attachments = own_folder::open_existing(folder_);
    auto own = attachments ? durable_file::Folder::open_in(attachments->fd(), stored.id()) : std::move(attachments);
    struct stat st {};
    return own && ::fstatat(own->fd(), "refused", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::pair<std::string, std::string>> Attachments::image_part(const StoredAttachment& stored) {
    auto part = model_picture(stored);
    if (!part) return std::nullopt;
    return std::move(*part);
}

std::optional<std::string> Attachments::picture_words(const StoredAttachment& stored) {
    if (stored.kind() != "image" || !pages_.read_picture) return std::nullopt;
    auto opened = file_of(stored);
    if (!opened) return std::nullopt;
    const std::string key = reading_key(*opened);
    if (!key.empty()) {
        std::lock_guard lock(words_->mutex);
        if (auto it = words_->by_file.find(key); it != words_->by_file.end()) return it->second;
    }
    // A read that says nothing of the picture (its reader or reading model
    // missing, its reader stopped or kept from working) is not kept: the next
    // look reads it again.
    bool of_the_picture = true;
    auto read = [&]() -> std::optional<std::string> {
        auto bytes = at_rest::read_protected_file(std::move(opened->file), image_limit);
        if (!bytes || check_picture(*bytes) != PictureCheck::fits) return std::nullopt;
        auto text = pages_.read_picture(*bytes);
        if (!text) {
            of_the_picture = pdf_text::tells_of_the_file(text.error());
            return std::nullopt;
        }
        const auto trimmed = utf8::trim(*text);
        if (trimmed.empty()) return std::nullopt;
        return std::string(cut_text(trimmed, kept_text_bytes));
    };
    auto words = read();
    if (!key.empty() && of_the_picture) {
        std::lock_guard lock(words_->mutex);
        // A few pictures' words: those of the drafts and questions at hand.
        if (words_->by_file.size() >= 32) words_->by_file.clear();
        words_->by_file.emplace(key, words);
    }
    return words;
}

std::optional<std::pair<std::string, std::string>> Attachments::image_data(std::string_view attachment_id) {
    auto stored = get(attachment_id);
    if (!stored) return std::nullopt;
    if (stored->kind() != "image" && stored->kind() != "picture") return std::nullopt;
    const auto& mime = stored->view.mime;
    if (mime != "image/png" && mime != "image/gif" && mime != "image/jpeg" && mime != "image/webp") return std::nullopt;
    auto opened = file_of(*stored);
    if (!opened || opened->file.size() > image_limit + 1024) return std::nullopt;
    auto bytes = at_rest::read_protected_file(std::move(opened->file), image_limit);
    if (!bytes) return std::nullopt;
    return std::pair{mime, base64::encode(*bytes)};
}

std::optional<std::string> Attachments::stored_text(const StoredAttachment& stored) {
    if (stored.kind() == "image" || !is_attachment_id(stored.id())) return std::nullopt;
    return read_text(folder_, stored.id(), "text.txt", kept_text_bytes);
}

}  // namespace tolvar::chat
