#include "commands/images.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>

#include "at_rest/protected_files.h"
#include "base64.h"
#include "chat/attachments.h"
#include "chat_app/chat_app.h"
#include "images/card.h"
#include "images/service.h"
#include "durable_file.h"
#include "launch_flags.h"
#include "own_folder.h"
#include "regular_file.h"
#include "utf8.h"

namespace tolvar::commands::images {

namespace {

using chat_app::ChatApp;
using ipc::Invocation;
using ipc::Outcome;
namespace pictures = tolvar::images;
namespace fs = std::filesystem;

std::string_view sentence_of(std::string_view kind) {
    if (kind == "no_model") return "No image model is installed yet. Open Models to add one.";
    if (kind == "empty_region") return "Mark an area to fill.";
    if (kind == "mark") return "Tolvar couldn't mark that picture.";
    if (kind == "read") return "That picture could not be read.";
    if (kind == "io") return "That picture could not be saved.";
    if (kind == "not_in_this_build") return "Pictures are not in this build.";
    return "Tolvar couldn't make that picture.";  // engine, no_source
}

std::unexpected<ipc::CommandFailure> failure(std::string_view kind) {
    return std::unexpected(ipc::CommandFailure(
        ipc::RecordFailure{json::Value{{"kind", std::string(kind)}, {"sentence", std::string(sentence_of(kind))}}}));
}

// Something other than a file at the picture's name crosses as the core's
// own kind, as every other door sends it, for the page to say in its language.
std::unexpected<ipc::CommandFailure> not_a_file(NotRegularKind found) {
    return ipc::core_failure(CoreError(errors::NotAFile{found}));
}

std::unexpected<ipc::CommandFailure> failure(const pictures::service::ImageError& error) {
    if (const auto* n = std::get_if<pictures::service::ImageError::NotAFile>(&error.kind)) return not_a_file(n->found);
    return failure(error.code());
}

std::optional<std::unexpected<ipc::CommandFailure>> gate() {
    if (launch_flags::is_on(launch_flags::LaunchFeature::image_generation)) return std::nullopt;
    return failure("not_in_this_build");
}

// The plain file a picture attachment is read from. The chat's own copy is
// sealed at rest, so a made picture is read from its stored copy in the
// pictures folder (canonical, and inside it), and an attached photo is opened
// into a working copy there that is removed when the source goes.
class PictureSource {
public:
    // A stored copy, handed on by its name.
    explicit PictureSource(fs::path path) : path_(std::move(path)) {}
    // A working copy at `path` inside the open pictures folder `folder`,
    // removed from that folder, never by its name, when the source goes.
    PictureSource(durable_file::Folder folder, fs::path path) : path_(std::move(path)), folder_(std::move(folder)) {}
    PictureSource(PictureSource&& other) noexcept
        : path_(std::move(other.path_)), folder_(std::exchange(other.folder_, std::nullopt)) {}
    PictureSource(const PictureSource&) = delete;
    PictureSource& operator=(const PictureSource&) = delete;
    PictureSource& operator=(PictureSource&&) = delete;
    ~PictureSource() {
        if (folder_) ::unlinkat(folder_->fd(), path_.filename().c_str(), 0);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    std::optional<durable_file::Folder> folder_;
};

// A made picture's stored copy: a regular file directly in the pictures
// folder, read from the folder's descriptor through no link at the folder or
// at the file, and the copy only when it holds these very bytes.
std::optional<fs::path> stored_picture(const pictures::service::Images& service, const std::string& name,
                                       const at_rest::Bytes& bytes) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return std::nullopt;
    auto folder = own_folder::open_existing(service.pictures_folder());
    if (!folder) return std::nullopt;
    auto file = open_regular_file_in(folder->fd(), name, bytes.size());
    if (!file) return std::nullopt;
    auto kept = read_opened_file(*file, bytes.size());
    if (!kept || kept->bytes != bytes) return std::nullopt;
    // Named as the data folder resolves, for the picture program and the page.
    std::error_code ec;
    const fs::path folder_path = fs::canonical(service.pictures_folder(), ec);
    return (ec ? service.pictures_folder() : folder_path) / name;
}

// The attachment's bytes in the clear, and its stored copy in the pictures
// folder when it is a picture made here (same name, same bytes).
struct OpenedPicture {
    at_rest::Bytes bytes;
    fs::path file;
    std::optional<fs::path> made;
};

ipc::Expected<OpenedPicture> open_picture(const ChatApp& app, const std::string& attachment_id) {
    tolvar::chat::Attachments attachments(app.attachments_dir);
    auto stored = attachments.get(attachment_id);
    if (!stored) return failure("read");
    if (stored->kind() != "picture" && stored->kind() != "image") return failure("no_source");
    auto file = attachments.stored_file(*stored);
    // A link at its name or on its way is no source, read no more than a missing file.
    if (!file && is_not_a_file(file.error().kind)) return not_a_file(file.error().kind);
    if (!file) return failure("no_source");
    const fs::path path = file->path;
    auto bytes = at_rest::read_protected_file(std::move(file->file), tolvar::chat::image_limit);
    if (!bytes && bytes.error().too_large)
        return ipc::core_failure(CoreError(errors::DocumentTooLarge{tolvar::chat::image_limit, bytes.error().size}));
    if (!bytes && bytes.error().not_a_file) return not_a_file(*bytes.error().not_a_file);
    if (!bytes) return failure("no_source");
    OpenedPicture opened{std::move(*bytes), path, std::nullopt};
    if (app.pictures) opened.made = stored_picture(*app.pictures, stored->view.name, opened.bytes);
    return opened;
}

ipc::Expected<PictureSource> picture_source(const ChatApp& app, const std::string& attachment_id) {
    auto opened = TRY(open_picture(app, attachment_id));
    if (!app.pictures) return failure("no_model");
    if (opened.made) return PictureSource(*opened.made);
    // One working copy per job: two jobs on the same picture must not share a
    // file that the first to finish removes under the other.
    static std::atomic<std::uint64_t> jobs{0};
    const std::string name =
        fmt::format(".source-{}-{}{}", attachment_id, jobs.fetch_add(1), opened.file.extension().string());
    // The pictures folder opened refusing a link at it; the copy written in
    // it without waiting on whatever sits at the name, and never left behind.
    auto folder = own_folder::open(app.pictures->pictures_folder());
    if (!folder) return failure("io");
    auto written = write_regular_file_in(folder->fd(), name, opened.bytes);
    if (!written && is_not_a_file(written.error().kind)) return not_a_file(written.error().kind);
    PictureSource source(std::move(*folder), app.pictures->pictures_folder() / name);
    if (!written) return failure("io");
    return source;
}

std::string_view kind_text(pictures::PictureKind kind) {
    switch (kind) {
        case pictures::PictureKind::make: return "made";
        case pictures::PictureKind::variation: return "variation";
        case pictures::PictureKind::fill: return "filled";
    }
    return "made";
}

Outcome card_for(ChatApp& app, const std::string& thread_id, const pictures::service::PictureMade& made) {
    auto id = app.store->with_conn([&](db::Connection& conn) {
        return pictures::card::append_card(conn, app.attachments_dir, thread_id, made);
    });
    if (!id) return failure("io");
    return json::Value{{"messageId", *id}, {"label", made.label}, {"prompt", made.prompt}, {"kind", std::string(kind_text(made.kind))}};
}

template <class Job>
Outcome run_job(Invocation& in, ChatApp& app, const std::string& thread_id, Job job) {
    auto service = app.pictures;
    if (!service) return failure("no_model");
    auto made = in.run_blocking([service, job] { return job(*service); });
    if (!made) return failure("engine");
    if (!*made) return failure((*made).error());
    return card_for(app, thread_id, **made);
}

json::Parsed<std::uint32_t> read_u32(const json::Value& value) {
    auto n = json::read_integer(value, 0, UINT32_MAX, "u32");
    if (!n) return std::unexpected(n.error());
    return static_cast<std::uint32_t>(*n);
}

json::Parsed<pictures::Region> read_region(const json::Value& value) {
    pictures::Region region;
    std::uint32_t* fields[] = {&region.x, &region.y, &region.width, &region.height};
    if (value.is_array()) {
        if (value.size() != 4) return std::unexpected(json::JsonError{"struct Region with 4 elements", 0, 0});
        for (std::size_t i = 0; i < 4; ++i) *fields[i] = TRY(read_u32(value[i]));
        return region;
    }
    if (!value.is_object()) return std::unexpected(json::invalid_type(value, "struct Region"));
    const char* names[] = {"x", "y", "width", "height"};
    for (std::size_t i = 0; i < 4; ++i) {
        const json::Value* member = TRY(json::required_member(value, names[i]));
        *fields[i] = TRY(read_u32(*member));
    }
    return region;
}

Outcome make(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    auto thread_id = TRY(in.arg<std::string>("threadId"));
    auto prompt = TRY(in.arg<std::string>("prompt"));
    if (auto refused = gate()) return *refused;
    return run_job(in, *app, thread_id, [prompt](pictures::service::Images& s) { return s.make(prompt); });
}

Outcome variation(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    auto thread_id = TRY(in.arg<std::string>("threadId"));
    auto source_id = TRY(in.arg<std::string>("sourceId"));
    auto prompt = TRY(in.arg<std::string>("prompt"));
    if (auto refused = gate()) return *refused;
    // The job borrows the working copy's path only: the copy goes with this
    // body, before the reply, not with the job's last owner on a pool thread
    // that may let it go after the reply has been given.
    const auto source = TRY(picture_source(*app, source_id));
    return run_job(in, *app, thread_id, [path = source.path(), prompt](pictures::service::Images& s) { return s.variation(path, prompt); });
}

Outcome fill(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    auto thread_id = TRY(in.arg<std::string>("threadId"));
    auto source_id = TRY(in.arg<std::string>("sourceId"));
    auto region = TRY(in.record<pictures::Region>("region", read_region));
    auto prompt = TRY(in.arg<std::string>("prompt"));
    if (auto refused = gate()) return *refused;
    const auto source = TRY(picture_source(*app, source_id));  // removed before the reply, as above
    return run_job(in, *app, thread_id,
                   [path = source.path(), region, prompt](pictures::service::Images& s) { return s.fill(path, region, prompt); });
}

Outcome save(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    auto attachment_id = TRY(in.arg<std::string>("attachmentId"));
    auto destination = TRY(in.arg<std::string>("destination"));
    auto source = TRY(picture_source(*app, attachment_id));
    auto written = app->pictures->save(source.path(), destination);
    if (!written) return failure(written.error());
    return json::Value(*written);
}

Outcome catalogue(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    if (auto refused = gate()) return *refused;
    std::optional<pictures::catalogue::PictureModel> installed;
    if (app->pictures) installed = app->pictures->installed_model();
    // Without the picture program the rows still show, none installed.
    json::Value rows = json::Value::array();
    for (const auto& model : pictures::catalogue::picture_models()) {
        std::uint64_t size = 0;
        for (const auto& file : model.files) size += file.size;
        rows.push_back(json::Value{{"id", model.id},
                                   {"name", model.name},
                                   {"maker", model.maker},
                                   {"licence", model.licence},
                                   {"licenceUrl", model.licence_url},
                                   {"sizeBytes", size},
                                   {"installed", installed && installed->id == model.id}});
    }
    return rows;
}

// Whether the picture program is beside the app and a picture model is
// installed: the catalogue lists its rows either way, so the window asks this
// before offering to make or edit a picture.
Outcome program(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    if (auto refused = gate()) return *refused;
    const bool model = app->pictures && app->pictures->installed_model().has_value();
    return json::Value{{"present", pictures::catalogue::engine_present()}, {"model", model}};
}

Outcome attachment_path(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    auto attachment_id = TRY(in.arg<std::string>("attachmentId"));
    // A made picture is served from the pictures folder, in the clear; any
    // other picture is the chat's own copy.
    auto opened = TRY(open_picture(*app, attachment_id));
    return json::Value(utf8::lossy((opened.made ? *opened.made : opened.file).native()));
}

Outcome attachment_data(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    auto attachment_id = TRY(in.arg<std::string>("attachmentId"));
    const fs::path folder = app->attachments_dir;
    auto data = in.run_blocking([folder, attachment_id] { return tolvar::chat::Attachments(folder).image_data(attachment_id); });
    if (!data || !*data) return json::Value(nullptr);
    return json::Value{{"mime", (*data)->first}, {"dataBase64", (*data)->second}};
}

}  // namespace

void register_image_commands(ipc::BodyRegistry& registry) {
    registry.add("images_make", make, ipc::CommandFailure(ipc::RecordFailure{json::Value{{"kind", "engine"}, {"sentence", std::string(sentence_of("engine"))}}}));
    registry.add("images_variation", variation, ipc::CommandFailure(ipc::RecordFailure{json::Value{{"kind", "engine"}, {"sentence", std::string(sentence_of("engine"))}}}));
    registry.add("images_fill", fill, ipc::CommandFailure(ipc::RecordFailure{json::Value{{"kind", "engine"}, {"sentence", std::string(sentence_of("engine"))}}}));
    registry.add("images_save", save);
    registry.add("images_catalogue", catalogue);
    registry.add("images_program", program);
    registry.add("images_attachment_path", attachment_path);
    registry.add("images_attachment_data", attachment_data);
}

}  // namespace tolvar::commands::images
