// capture_attach_picture, capture_read_picture, capture_read_pdf,
// capture_propose_from_photo, the two recording transcriptions,
// capture_ocr_model_status and capture_ocr_model_download.
#include "commands/capture.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <system_error>
#include <thread>

#include "chat/attachments.h"
#include "chat_app/chat_app.h"
#include "ocr/ocr.h"
#include "utf8.h"
#include "download_keepalive/keepalive.h"
#include "ipc/failure.h"
#include "photo_capture/reader.h"
#include "speech/recordings.h"
#include "speech/service.h"
#include "startup/state.h"
#include "thread_name.h"

namespace tolvar::commands::capture {

namespace {

using ipc::core_failure;
using ipc::Invocation;
using ipc::Outcome;
using Bytes = std::vector<std::uint8_t>;
namespace pc = photo_capture;

std::unexpected<ipc::CommandFailure> record_failure(json::Value record) {
    return std::unexpected(ipc::CommandFailure(ipc::RecordFailure{std::move(record)}));
}

pc::PhotoError photo_failed(std::string message) { return {pc::PhotoError::Kind::failed, std::move(message)}; }
constexpr std::string_view photo_ended = "reading the photo ended unexpectedly";

CoreError picture_refused(std::string reason) { return errors::InvalidChatOperation{std::move(reason)}; }
constexpr std::string_view picture_ended = "reading the picture ended unexpectedly";

// The part after the last slash or backslash, trimmed; a name that is
// nothing, "." or ".." is the camera's own.
std::string picture_name(std::string_view name) {
    const auto cut = name.find_last_of("/\\");
    const auto last = utf8::trim(cut == std::string_view::npos ? name : name.substr(cut + 1));
    if (last.empty() || last == "." || last == "..") return "photo.jpg";
    return std::string(last);
}

// One folder per call, so overlapping calls with the same name never meet.
std::filesystem::path picture_folder() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return std::filesystem::temp_directory_path() / fmt::format("tolvar-photo-{}-{}", ::getpid(), ns);
}

Result<tolvar::chat::AttachmentFileView> store_picture(tolvar::chat::service::ChatService& service,
                                                       const std::optional<std::string>& thread_id, const std::string& name,
                                                       const Bytes& bytes) {
    // The picture is stored apart from any chat; a chat named must exist.
    if (thread_id) TRY(service.messages(*thread_id));
    const auto folder = picture_folder();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(picture_refused("cannot store the picture"));
    const auto path = folder / picture_name(name);
    bool written = false;
    {
        std::ofstream out(path, std::ios::binary);
        written = out && out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())) &&
                  out.flush();
    }
    Result<tolvar::chat::AttachmentFileView> stored =
        written ? service.attach(path) : std::unexpected(picture_refused("cannot store the picture"));
    std::filesystem::remove_all(folder, ec);
    return stored;
}

Outcome attach_picture(Invocation& in) {
    auto startup = TRY(in.state<startup::Startup>("startup"));
    auto store = TRY(in.state<startup::Store>("store"));
    auto app = TRY(in.state<chat_app::ChatApp>("app"));
    auto thread_id = TRY(in.optional_arg<std::string>("threadId"));
    auto name = TRY(in.arg<std::string>("name"));
    auto bytes = TRY(in.arg<Bytes>("bytes"));
    if (auto refusal = startup->write_readiness(*store)) return core_failure(picture_refused(*refusal));
    auto service = app->chat;
    auto stored = in.run_blocking([service, thread_id, name, bytes = std::move(bytes)] {
        return store_picture(*service, thread_id, name, bytes);
    });
    if (!stored) return core_failure(picture_refused(std::string(picture_ended)));
    if (!*stored) return core_failure(std::move(*stored).error());
    return tolvar::chat::to_json(**stored);
}

std::unexpected<ipc::CommandFailure> reading_failure(std::string_view kind) {
    return record_failure(json::Value{{"kind", kind}});
}

// A picture's failure as the ocr tool says it: a limit with its bound, a
// kind with its name, a damaged picture or a reader that could not run with
// its reason; only a picture read into no known failure is unreadable.
std::unexpected<ipc::CommandFailure> picture_failure(ocr::OcrFailure failure, std::span<const std::uint8_t> picture) {
    if (auto limit = ocr::limit_refusal(failure)) return record_failure(std::move(*limit));
    if (failure == ocr::OcrFailure::unreadable_kind) return record_failure(ocr::kind_refusal(picture));
    if (auto refusal = ocr::reading_refusal(failure)) return record_failure(std::move(*refusal));
    return reading_failure(failure == ocr::OcrFailure::no_text ? "no_words" : "unreadable");
}

Outcome read_picture(Invocation& in) {
    auto startup = TRY(in.state<startup::Startup>("startup"));
    auto bytes = TRY(in.arg<Bytes>("bytes"));
    const auto data_dir = startup->data_dir();
    auto text = in.run_blocking([&]() -> std::expected<std::string, ocr::OcrFailure> {
        auto folder = ocr::find_language_data(data_dir);
        if (!folder) return std::unexpected(ocr::OcrFailure::failed);
        return ocr::TesseractVision(*folder).picture_text(bytes);
    });
    if (!text) return reading_failure("unreadable");
    if (!*text) return picture_failure(text->error(), bytes);
    return json::Value(std::move(**text));
}

// Pages in order, each announced before it is read; one page that cannot be
// read fails the whole document, and pages without text are left out.
Outcome read_pdf(Invocation& in) {
    auto startup = TRY(in.state<startup::Startup>("startup"));
    auto bytes = TRY(in.arg<Bytes>("bytes"));
    auto channel = TRY(in.channel("onPage"));
    const auto data_dir = startup->data_dir();
    auto text = in.run_blocking([&] {
        return pdf_text::read_pages(ocr::page_reader(data_dir), bytes, [&](std::uint32_t page, std::uint32_t total) {
            (void)channel.send(json::Value{{"n", page}, {"total", total}});
        });
    });
    if (!text) return reading_failure("unreadable");
    // Too long a document is told as that, with the most pages read.
    if (!*text && text->error() == pdf_text::PagesError::too_many_pages)
        return record_failure(*ocr::limit_refusal(ocr::OcrFailure::too_many_pages));
    if (!*text && (text->error() == pdf_text::PagesError::too_slow || text->error() == pdf_text::PagesError::out_of_time))
        return record_failure(*ocr::limit_refusal(ocr::OcrFailure::too_slow));
    if (!*text && text->error() == pdf_text::PagesError::reader_stopped)
        return record_failure(*ocr::limit_refusal(ocr::OcrFailure::reader_stopped));
    if (!*text && text->error() == pdf_text::PagesError::too_busy)
        return record_failure(*ocr::limit_refusal(ocr::OcrFailure::too_busy));
    if (!*text && text->error() == pdf_text::PagesError::reader_missing)
        return record_failure(*ocr::reading_refusal(ocr::OcrFailure::reader_missing));
    if (!*text) return reading_failure(text->error() == pdf_text::PagesError::no_text ? "no_words" : "unreadable");
    return json::Value(std::move(**text));
}

std::unexpected<ipc::CommandFailure> speech_failure(const speech::SpeechError& error) {
    return record_failure(error.to_json());
}
constexpr std::string_view recording_ended = "reading the recording ended unexpectedly";

// Both transcriptions: the recording's bytes decoded on this computer, held
// to 30 minutes, and written out by the speech service.
Outcome transcribe_bytes(Invocation& in, std::function<speech::SpeechResult<std::string>()> read) {
    auto speech_service = in.try_state<speech::SpeechService>();
    if (!speech_service) return speech_failure(speech::SpeechError::of(speech::SpeechError::Kind::Unavailable));
    auto text = in.run_blocking([&]() -> speech::SpeechResult<std::string> {
        auto bytes = TRY(read());
        speech::recordings::SystemRecordingReader reader;
        return speech::recordings::transcribe_recording_bytes(reader, *speech_service, bytes);
    });
    if (!text) return speech_failure(speech::SpeechError::engine_failed(std::string(recording_ended)));
    if (!*text) return speech_failure(text->error());
    return json::Value(**text);
}

Outcome transcribe_recording(Invocation& in) {
    auto bytes = TRY(in.arg<Bytes>("bytes"));
    return transcribe_bytes(in, [&]() -> speech::SpeechResult<std::string> { return std::string(bytes.begin(), bytes.end()); });
}

Outcome transcribe_recording_file(Invocation& in) {
    auto path = TRY(in.arg<std::string>("path"));
    return transcribe_bytes(in, [&] { return speech::recordings::read_recording_file(path); });
}

Outcome propose_from_photo(Invocation& in) {
    auto startup = TRY(in.state<startup::Startup>("startup"));
    auto store = TRY(in.state<startup::Store>("store"));
    auto app = TRY(in.state<chat_app::ChatApp>("app"));
    auto message_id = TRY(in.arg<std::string>("userMessageId"));
    auto bytes = TRY(in.arg<Bytes>("bytes"));
    if (auto refusal = startup->write_readiness(*store))
        return record_failure(pc::to_json(photo_failed(*refusal)));
    auto service = app->chat;
    auto reader = pc::system_picture_reader(startup->data_dir());
    auto answer = in.run_blocking([service, message_id, bytes = std::move(bytes), reader = std::move(reader)] {
        return service->propose_from_photo(message_id, bytes, reader);
    });
    if (!answer) return record_failure(pc::to_json(photo_failed(std::string(photo_ended))));
    if (!*answer) return record_failure(pc::to_json(answer->error()));
    return pc::to_json(**answer);
}

std::unexpected<ipc::CommandFailure> ocr_failure(std::string_view kind) {
    json::Value record = json::Value::object();
    record["kind"] = kind;
    return record_failure(std::move(record));
}

Outcome ocr_model_status(Invocation& in) {
    auto app = TRY(in.state<chat_app::ChatApp>("app"));
    if (!app->ocr_models) return core_failure(CoreError(errors::StoreUnavailable{}));
    const auto& model = app->ocr_models->model();
    json::Value out = json::Value::object();
    out["modelId"] = model.id;
    out["present"] = app->ocr_models->is_present();
    out["sizeBytes"] = model.size;
    out["licence"] = model.licence;
    return out;
}

Outcome ocr_model_download(Invocation& in) {
    auto app = TRY(in.state<chat_app::ChatApp>("app"));
    auto channel = TRY(in.channel("onEvent"));
    auto store = app->ocr_models;
    if (!store) return ocr_failure("file_error");
    if (store->busy()) return ocr_failure("already_running");
    auto entry = std::make_shared<OcrKeepAlive>(in.app());
    // A download that began since the first look keeps its own entry.
    if (store->busy()) return ocr_failure("already_running");
    try {
        std::thread([store, entry, channel = std::move(channel)] {
            thread_name::set_current("tolvar-ocr-download");
            // A closed page loses only the messages; the download goes on.
            const auto send = [&](const ocr::model_store::DownloadProgress& p) {
                entry->on(p);
                (void)channel.send(ocr::model_store::to_json(p));
            };
            if (store->download(send) == ocr::model_store::OcrDownloadResult::already_running)
                send({std::string(store->model().id), "failed", "already_running", 0, store->model().size});
            entry->finish();
        }).detach();
    } catch (const std::system_error&) {
        return ocr_failure("file_error");
    }
    return json::Value(nullptr);
}

}  // namespace

OcrKeepAlive::OcrKeepAlive(ipc::Host& app)
    : Entry(app, fmt::format("ocr:{}", ocr::model_store::ocr_model().id), std::string(ocr::model_store::ocr_model().name)) {}

void register_capture_commands(ipc::BodyRegistry& registry) {
    registry.add("capture_attach_picture", attach_picture,
                 ipc::CommandFailure(picture_refused(std::string(picture_ended))));
    registry.add("capture_read_picture", read_picture, ipc::CommandFailure(ipc::RecordFailure{json::Value{{"kind", "unreadable"}}}));
    registry.add("capture_read_pdf", read_pdf, ipc::CommandFailure(ipc::RecordFailure{json::Value{{"kind", "unreadable"}}}));
    registry.add("capture_transcribe_recording", transcribe_recording,
                 ipc::CommandFailure(ipc::RecordFailure{
                     speech::SpeechError::engine_failed(std::string(recording_ended)).to_json()}));
    registry.add("capture_transcribe_recording_file", transcribe_recording_file,
                 ipc::CommandFailure(ipc::RecordFailure{
                     speech::SpeechError::engine_failed(std::string(recording_ended)).to_json()}));
    registry.add("capture_propose_from_photo", propose_from_photo,
                 ipc::CommandFailure(ipc::RecordFailure{pc::to_json(photo_failed(std::string(photo_ended)))}));
    registry.add("capture_ocr_model_status", ocr_model_status);
    registry.add("capture_ocr_model_download", ocr_model_download);
}

}  // namespace tolvar::commands::capture
