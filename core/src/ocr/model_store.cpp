#include "ocr/model_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <system_error>

#include "models/part_file.h"
#include "own_folder.h"
#include "ocr/ocr.h"

namespace tolvar::ocr::model_store {

namespace fs = std::filesystem;

const OcrModel& ocr_model() {
    static const OcrModel model{
        "tesseract-eng-fast",
        "Tesseract English (fast)",
        "eng.traineddata",
        "7d4322bd2a7749724879683fc3912cb542f19906c83bcc1a52132556427170b2",
        "Apache-2.0",
        "tesseract-ocr/tessdata_fast, tag 4.1.0, commit 65727574dfcd264acbb0c3e07860e4e9e9b22185",
        4'113'088,
    };
    return model;
}

std::string_view reason_text(OcrDownloadResult result) {
    switch (result) {
        case OcrDownloadResult::local_only: return "local_only";
        case OcrDownloadResult::refused: return "refused";
        case OcrDownloadResult::checksum: return "checksum";
        case OcrDownloadResult::network: return "network";
        case OcrDownloadResult::disk_full: return "disk_full";
        case OcrDownloadResult::file_error: return "file_error";
        case OcrDownloadResult::not_a_file: return "not_a_file";
        case OcrDownloadResult::already_running:
        case OcrDownloadResult::done: return "";
    }
    return "";
}

json::Value to_json(const DownloadProgress& p) {
    json::Value out = json::Value::object();
    out["bytesDone"] = p.bytes_done;
    out["modelId"] = p.model_id;
    out["reason"] = p.reason.empty() ? json::Value(nullptr) : json::Value(p.reason);
    out["state"] = p.state;
    out["totalBytes"] = p.total_bytes;
    out["found"] = p.found.empty() ? json::Value(nullptr) : json::Value(p.found);
    return out;
}

namespace {

using models::part_file::has_size_under;
using models::part_file::remove_quietly;
using models::part_file::size_of;

class PartSink final : public egress::Sink {
public:
    PartSink(fs::path root, fs::path path, const ProgressFn& progress) : file_(std::move(root), std::move(path)), progress_(progress) {}

    egress::Fetched<> begin(bool resumed, std::optional<std::uint64_t> total) override {
        if (total && *total != ocr_model().size) return stop("checksum", egress::FetchError::Stopped);
        auto opened = file_.open(resumed);
        if (!opened && opened.error() == models::part_file::PartFault::not_a_file) found_ = kind_name(file_.found());
        if (!opened) return stop(std::string(models::part_file::reason_text(opened.error())), egress::FetchError::DiskFull);
        return {};
    }

    egress::Fetched<> chunk(std::string_view bytes) override {
        if (file_.position() + bytes.size() > ocr_model().size) return stop("checksum", egress::FetchError::Stopped);
        auto wrote = file_.write(bytes);
        if (!wrote) return stop(std::string(models::part_file::reason_text(wrote.error())), egress::FetchError::DiskFull);
        const auto now = std::chrono::steady_clock::now();
        if (now - last_report_ >= std::chrono::milliseconds(100)) {
            last_report_ = now;
            if (progress_)
                progress_({std::string(ocr_model().id), "downloading", "", file_.position(), ocr_model().size});
        }
        return {};
    }

    const std::optional<std::string>& reason() const { return reason_; }
    const std::string& found() const { return found_; }

private:
    std::unexpected<egress::FetchError> stop(std::string reason, egress::FetchError error) {
        reason_ = std::move(reason);
        return std::unexpected(error);
    }

    models::part_file::PartFile file_;
    const ProgressFn& progress_;
    std::chrono::steady_clock::time_point last_report_ = std::chrono::steady_clock::now();
    std::optional<std::string> reason_;
    std::string found_;
};

OcrDownloadResult from_fetch_error(egress::FetchError error) {
    using E = egress::FetchError;
    switch (error) {
        case E::DiskFull: return OcrDownloadResult::disk_full;
        case E::Blocked: return OcrDownloadResult::local_only;
        case E::Declined:
        case E::Expired: return OcrDownloadResult::refused;
        default: return OcrDownloadResult::network;
    }
}

}  // namespace

OcrModelStore::OcrModelStore(fs::path data_dir, std::shared_ptr<egress::Transport> transport)
    : ocr_dir_(data_dir / "models" / "ocr"),
      tessdata_dir_(tessdata_dir(data_dir)),
      data_dir_(std::move(data_dir)),
      transport_(std::move(transport)) {}

fs::path OcrModelStore::installed_path() const { return tessdata_dir_ / ocr_model().file_name; }
fs::path OcrModelStore::part_path() const { return tessdata_dir_ / (std::string(ocr_model().id) + ".part"); }

bool OcrModelStore::is_present() const {
    const auto size = ocr_model().size;
    const fs::path installed = installed_path().lexically_relative(data_dir_);
    if (has_size_under(data_dir_, installed, size)) return true;
    std::vector<fs::path> legacy = {ocr_dir_ / ocr_model().file_name};
    if (ocr_dir_.parent_path().filename() == "models") legacy.push_back(data_dir_ / "ocr" / "tessdata" / ocr_model().file_name);
    // An older copy is taken and put in place through no link at any folder
    // on its way or at its name, from the data folder's descriptor.
    for (const auto& old : legacy) {
        const fs::path rel = old.lexically_relative(data_dir_);
        auto file = open_regular_file_under(data_dir_, rel);
        if (!file || file->size() != size) continue;
        auto from = own_folder::open_path(data_dir_, rel.parent_path());
        auto to = own_folder::open_path(data_dir_, tessdata_dir_.lexically_relative(data_dir_));
        if (!from || !to) continue;
        const std::string name = old.filename().string(), target = installed_path().filename().string();
        if (::renameat(from->fd(), name.c_str(), to->fd(), target.c_str()) != 0) {
            // Another device: copied from the file already opened, then removed.
            auto bytes = read_opened_file(*file, size);
            if (!bytes) continue;
            const std::string_view text(reinterpret_cast<const char*>(bytes->bytes.data()), bytes->bytes.size());
            if (!durable_file::place_in(to->fd(), target, text, 0644)) continue;
            ::unlinkat(from->fd(), name.c_str(), 0);
        }
        return has_size_under(data_dir_, installed, size);
    }
    return false;
}

OcrDownloadResult OcrModelStore::download(const ProgressFn& progress) {
    bool expected = false;
    if (!busy_.compare_exchange_strong(expected, true)) return OcrDownloadResult::already_running;
    const auto result = fetch_and_verify(progress);
    busy_.store(false);
    return result;
}

OcrDownloadResult OcrModelStore::fetch_and_verify(const ProgressFn& progress) {
    const auto& model = ocr_model();
    auto fail = [&](OcrDownloadResult result, std::uint64_t done = 0, std::string found = {}) {
        if (progress) progress({std::string(model.id), "failed", std::string(reason_text(result)), done, model.size, std::move(found)});
        return result;
    };
    // Nothing is asked for while a link sits at models, ocr or tessdata:
    // each is made and opened from the data folder's descriptor.
    if (!own_folder::open_path(data_dir_, tessdata_dir_.lexically_relative(data_dir_)))
        return fail(OcrDownloadResult::file_error);
    const fs::path part = part_path();
    // Nothing is asked for while that sits where the bytes would go.
    if (auto found = models::part_file::not_a_file_at(part))
        return fail(OcrDownloadResult::not_a_file, 0, std::string(kind_name(*found)));
    // Nor while a folder, which the checked copy can never replace, sits at its own name.
    if (auto found = models::part_file::not_a_file_at(installed_path()); found == NotRegularKind::folder)
        return fail(OcrDownloadResult::not_a_file, 0, std::string(kind_name(*found)));
    if (size_of(part).value_or(0) > model.size) remove_quietly(part);
    const std::uint64_t have = size_of(part).value_or(0);
    if (have == model.size) {
        if (progress) progress({std::string(model.id), "verifying", "", model.size, model.size});
        return verify(progress);
    }
    if (progress) progress({std::string(model.id), "downloading", "", have, model.size});

    const egress::Request request{egress::req::Download{std::string(model.id)}};
    auto attempt = [&](std::optional<std::uint64_t> from) {
        PartSink sink(data_dir_, part, progress);
        auto fetched = transport_->fetch(request, from, sink);
        return std::tuple{std::move(fetched), sink.reason(), sink.found()};
    };
    const bool resume = have > 0;
    auto [fetched, reason, found] = attempt(resume ? std::optional(have) : std::nullopt);
    if (!fetched && fetched.error() == egress::FetchError::BadRange && resume) {
        remove_quietly(part);
        std::tie(fetched, reason, found) = attempt(std::nullopt);
    }
    if (!fetched) {
        OcrDownloadResult result;
        if (reason) {
            result = *reason == "checksum"     ? OcrDownloadResult::checksum
                     : *reason == "disk_full"  ? OcrDownloadResult::disk_full
                     : *reason == "not_a_file" ? OcrDownloadResult::not_a_file
                                               : OcrDownloadResult::file_error;
            if (result == OcrDownloadResult::checksum) remove_quietly(part);
        } else {
            result = from_fetch_error(fetched.error());
        }
        if (result != OcrDownloadResult::not_a_file) found.clear();
        return fail(result, size_of(part).value_or(0), std::move(found));
    }
    if (progress) progress({std::string(model.id), "verifying", "", model.size, model.size});
    return verify(progress);
}

OcrDownloadResult OcrModelStore::verify(const ProgressFn& progress) {
    const auto& model = ocr_model();
    auto fail = [&](OcrDownloadResult result) {
        if (progress) progress({std::string(model.id), "failed", std::string(reason_text(result)), 0, model.size});
        return result;
    };
    const fs::path part = part_path();
    switch (models::part_file::check_part(part, model.size, model.digest)) {
        case models::part_file::PartCheck::good: break;
        case models::part_file::PartCheck::unreadable: return fail(OcrDownloadResult::file_error);
        case models::part_file::PartCheck::wrong_size:
        case models::part_file::PartCheck::wrong_digest:
            remove_quietly(part);
            return fail(OcrDownloadResult::checksum);
    }
    // Moved into place inside the folder opened refusing a link, never by a
    // name that may lead elsewhere by now.
    auto folder = own_folder::open_path(data_dir_, tessdata_dir_.lexically_relative(data_dir_));
    if (!folder || ::renameat(folder->fd(), part.filename().c_str(), folder->fd(), installed_path().filename().c_str()) != 0) {
        remove_quietly(part);
        return fail(OcrDownloadResult::file_error);
    }
    if (progress) progress({std::string(model.id), "done", "", model.size, model.size});
    return OcrDownloadResult::done;
}

}  // namespace tolvar::ocr::model_store
