#include "commands/images.h"

#include "base64.h"
#include "chat/attachments.h"
#include "chat_app/chat_app.h"
#include "images/card.h"
#include "images/service.h"
#include "launch_flags.h"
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

std::optional<std::unexpected<ipc::CommandFailure>> gate() {
    if (launch_flags::is_on(launch_flags::LaunchFeature::image_generation)) return std::nullopt;
    return failure("not_in_this_build");
}

// The stored file of an attachment, confined to its own folder.
ipc::Expected<fs::path> picture_path(const ChatApp& app, const std::string& attachment_id) {
    tolvar::chat::Attachments attachments(app.attachments_dir);
    auto stored = attachments.get(attachment_id);
    if (!stored) return failure("read");
    auto file = attachments.stored_file(*stored);
    std::error_code ec;
    if (!file || !fs::is_regular_file(*file, ec)) return failure("no_source");
    return *file;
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
    if (!*made) return failure((*made).error().code());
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
    auto source = TRY(picture_path(*app, source_id));
    return run_job(in, *app, thread_id, [source, prompt](pictures::service::Images& s) { return s.variation(source, prompt); });
}

Outcome fill(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    auto thread_id = TRY(in.arg<std::string>("threadId"));
    auto source_id = TRY(in.arg<std::string>("sourceId"));
    auto region = TRY(in.record<pictures::Region>("region", read_region));
    auto prompt = TRY(in.arg<std::string>("prompt"));
    if (auto refused = gate()) return *refused;
    auto source = TRY(picture_path(*app, source_id));
    return run_job(in, *app, thread_id,
                   [source, region, prompt](pictures::service::Images& s) { return s.fill(source, region, prompt); });
}

Outcome save(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    auto attachment_id = TRY(in.arg<std::string>("attachmentId"));
    auto destination = TRY(in.arg<std::string>("destination"));
    auto source = TRY(picture_path(*app, attachment_id));
    if (!app->pictures) return failure("no_model");
    auto written = app->pictures->save(source, destination);
    if (!written) return failure(written.error().code());
    return json::Value(*written);
}

Outcome catalogue(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    if (auto refused = gate()) return *refused;
    std::optional<pictures::catalogue::PictureModel> installed;
    if (app->pictures) installed = app->pictures->installed_model();
    json::Value rows = json::Value::array();
    // Without the picture program nothing is offered: the list is empty.
    if (!pictures::catalogue::engine_present()) return rows;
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

Outcome attachment_path(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    auto attachment_id = TRY(in.arg<std::string>("attachmentId"));
    auto path = TRY(picture_path(*app, attachment_id));
    return json::Value(utf8::lossy(path.native()));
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
    registry.add("images_attachment_path", attachment_path);
    registry.add("images_attachment_data", attachment_data);
}

}  // namespace tolvar::commands::images
