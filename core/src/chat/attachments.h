// chat::attachments: the files a person attaches to chat messages. Each
// attachment is a folder named by its id under the attachments folder, with
// the file (or a received document's text only), the extracted "text.txt",
// "text.cut" when that text was cut, "refused" once a model's reader refused
// the picture, and "meta.json", written last. A picture is judged by its
// bytes whatever its name says, and kept as PNG, JPEG or GIF, what every
// model's reader takes; one of another kind the file readers read (WebP,
// TIFF, BMP) is written anew as PNG when it is attached, and one of a kind
// they cannot read (HEIC, AVIF) is refused by that kind's name.
//
// One rule: every path that comes from a record (meta.json or a message's
// stored list, which sync can write) is untrusted: a file is read only when
// it lies in its own id's folder, reached through no link, and a folder is removed
// only when its name is all hex digits. Every file goes through the at-rest
// reader and writer.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <span>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat/thread_store.h"
#include "chat/view.h"
#include "core_error.h"
#include "json.h"
#include "pdf_text/page_reader.h"
#include "regular_file.h"

namespace tolvar::chat {

inline constexpr std::size_t kept_text_bytes = 65'536;
inline constexpr std::uint64_t image_limit = 10'485'760;
// The PDFs refused as too costly to read that are refused again from their
// digest without a read: a digest and a sentence each, the oldest forgotten first.
inline constexpr std::size_t slow_pdfs_kept = 256;
inline constexpr std::uint64_t pdf_limit = 33'554'432;
inline constexpr std::uint64_t docx_limit = 33'554'432;
inline constexpr std::uint64_t text_limit = 5'242'880;
inline constexpr std::uint64_t thumbnail_limit = 1'048'576;
// A record (meta.json) names a file and its kind in a few hundred bytes; a
// name escaped in full still fits many times over.
inline constexpr std::uint64_t meta_record_bytes = 16'384;
// text.cut: the kept text's full length, in digits.
inline constexpr std::uint64_t cut_mark_bytes = 20;
inline constexpr std::size_t preview_chars = 240;

// The record of meta.json and of a message's stored attachment list.
struct StoredAttachment {
    AttachmentView view;
    std::string path;  // relative to the attachments folder
    const std::string& id() const { return view.id; }
    const std::string& kind() const { return view.kind; }
    friend bool operator==(const StoredAttachment&, const StoredAttachment&) = default;
};

json::Value to_json(const StoredAttachment& stored);
json::Parsed<StoredAttachment> read_stored_attachment(const json::Value& value);
// Why a stored attachment record is not one this device's write would make
// (from a peer, a backup or an import): its id, kind, shown name, size within
// its kind's limit, media type and path inside its own folder; none if it is.
std::optional<std::string> stored_attachment_refusal(const StoredAttachment& stored);
// A message's stored attachment list: none when the list does not read as
// an array, and without the items that do not read, as the message view
// shows them.
std::vector<StoredAttachment> stored_attachments(std::string_view list_json);
// The JSON array a message stores for its attachments.
std::string attachments_json(const std::vector<StoredAttachment>& list);

struct AttachmentFileView {
    AttachmentView view;
    std::optional<std::string> preview;
    std::optional<std::string> thumbnail;  // base64
};
json::Value to_json(const AttachmentFileView& view);

struct AttachmentPrompt {
    std::string name;
    std::string text;
    std::optional<std::uint64_t> full_length;
    bool picture = false;
    bool cut = false;
    bool unreadable = false;
};

// A picture as its header alone tells: within formats::picture_pixel_budget,
// claiming more (never decoded: a few bytes can claim gigabytes of pixels),
// or no header that reads.
// too_costly: a form whose decoding asks far more work than its bytes
// (formats::picture_work), refused before any decoder walks it.
enum class PictureCheck : std::uint8_t { fits, too_large, unreadable, too_costly };
PictureCheck check_picture(std::span<const std::uint8_t> bytes);

// Whether the text has the shape of the store's ids (hexadecimal digits),
// so a page-given id never reaches a path or a pattern.
bool is_attachment_id(std::string_view id);

// The longest prefix of at most n bytes ending on a character boundary, or
// up to its last line break when that lies in the prefix's second half.
std::string_view cut_text(std::string_view text, std::size_t n);

// A file name with control characters, "/", ":" and "\" made "_" and the
// dots at both ends stripped; empty when nothing usable is left.
std::string safe_attachment_name(std::string_view name);

class Attachments {
public:
    // Files under no_read_root (the data folder) are never attached; the
    // pages of a PDF without a text layer are read by `pages`.
    explicit Attachments(std::filesystem::path folder, std::filesystem::path no_read_root = {},
                         pdf_text::PageReader pages = pdf_text::missing_model_reader())
        : folder_(std::move(folder)), no_read_root_(std::move(no_read_root)), pages_(std::move(pages)) {}

    const std::filesystem::path& folder() const { return folder_; }

    Result<StoredAttachment> attach(const std::filesystem::path& path);
    Result<StoredAttachment> receive(std::string_view file_name, const std::optional<std::string>& picture_base64,
                                     const std::optional<std::string>& text, std::uint64_t declared_bytes);
    // "no attachment {id}" for a malformed id or an unreadable record.
    Result<StoredAttachment> get(std::string_view attachment_id);
    Result<> remove(std::string_view attachment_id);
    // Never fails; skips a path whose first part is not all hex or that holds "..".
    void remove_paths(const std::vector<UntrustedAttachmentPath>& paths);

    AttachmentFileView file_view(const StoredAttachment& stored);
    AttachmentPrompt prompt_text(const StoredAttachment& stored, bool sees_pictures);
    // (media type, base64) of a picture a model may be given, or why not (a
    // refused one is unreadable); one stored before pictures were kept as
    // PNG, JPEG or GIF is written anew on the way.
    std::expected<std::pair<std::string, std::string>, PictureCheck> model_picture(const StoredAttachment& stored);
    // Marks a picture a model's reader refused, so it is never sent again;
    // `reason` is kept beside it for whoever looks.
    Result<> mark_refused(const StoredAttachment& stored, std::string_view reason);
    bool is_refused(const StoredAttachment& stored);
    // The width and height of a picture model_picture would hand a model, by
    // its header, without encoding it (0 x 0 when the header does not settle
    // them); nothing for one it would not hand. Kept for the file as it is,
    // as the words are: the meter prices a draft's pictures as the person
    // types, and each reading decrypts the whole file.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> model_picture_size(const StoredAttachment& stored);
    // model_picture without the reason.
    std::optional<std::pair<std::string, std::string>> image_part(const StoredAttachment& stored);
    // The words the text reader finds in a picture, trimmed and cut to
    // kept_text_bytes; nothing without a reader, a readable picture or words.
    // Kept for the file as it is: the window's meter asks again as the
    // person types.
    std::optional<std::string> picture_words(const StoredAttachment& stored);
    std::optional<std::pair<std::string, std::string>> image_data(std::string_view attachment_id);
    std::optional<std::string> stored_text(const StoredAttachment& stored);
    // The record's file, opened through no link at the attachments folder,
    // its id's folder, any part of its path there or its own name: read from
    // this descriptor, never opened again by its name.
    struct OpenedFile {
        RegularFile file;
        std::filesystem::path path;  // as the record names it, for its name and a reading's key
    };
    // What sat at the name when it gave no file to read (missing for a record
    // whose path is not inside its own folder).
    std::expected<OpenedFile, NotRegular> stored_file(const StoredAttachment& stored) { return file_of(stored); }

private:
    // Forgets the kept words and size of the files in an attachment's folder.
    void forget_words(std::string_view attachment_id);
    // The kept readings' key: the file's path, size and time of its last
    // change, as its open descriptor says; empty when it cannot be looked at.
    static std::string reading_key(const OpenedFile& opened);
    // The record's file, as stored_file says.
    std::expected<OpenedFile, NotRegular> file_of(const StoredAttachment& stored);
    Result<StoredAttachment> write_picture(const std::string& name, std::vector<std::uint8_t> bytes);
    // The text of a file's bytes by its kind; a PDF refused as too slow is
    // refused again from its digest, never read again into the same failure.
    Result<std::string> text_of(std::string_view extension, const std::vector<std::uint8_t>& bytes);
    Result<StoredAttachment> write_new(StoredAttachment record, const std::optional<std::string>& file_name,
                                       const std::vector<std::uint8_t>* bytes, const std::optional<std::string>& text);
    std::filesystem::path folder_;
    std::filesystem::path no_read_root_;
    pdf_text::PageReader pages_;
    struct ReadWords {
        std::mutex mutex;
        // By the file's path, size and time of its last change.
        std::map<std::string, std::optional<std::string>, std::less<>> by_file;
        // The sizes model_picture_size read, by the same key.
        std::map<std::string, std::optional<std::pair<std::uint32_t, std::uint32_t>>, std::less<>> sizes;
        // The refusal of each PDF whose reading's work passed its budget, by
        // the digest of its bytes, and those digests oldest first.
        std::map<std::string, CoreError, std::less<>> slow_pdfs;
        std::deque<std::string> slow_order;
    };
    std::shared_ptr<ReadWords> words_ = std::make_shared<ReadWords>();
};

}  // namespace tolvar::chat
