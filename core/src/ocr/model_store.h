// ocr::model_store::OcrModelStore: Tesseract's fast English language data in
// "models" / "ocr" / "tessdata", fetched through the gated transport, checked
// by size and SHA-256 before it is put in place, resumed from its part file.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "egress/interfaces.h"
#include "json.h"

namespace tolvar::ocr::model_store {

struct OcrModel {
    std::string_view id;
    std::string_view name;
    std::string_view file_name;
    std::string_view digest;  // SHA-256, lower-case hex
    std::string_view licence;
    std::string_view source;
    std::uint64_t size = 0;
};
const OcrModel& ocr_model();

// One progress event: "downloading", "verifying", "done" or "failed" (with a reason).
struct DownloadProgress {
    std::string model_id;
    std::string state;
    std::string reason;
    std::uint64_t bytes_done = 0;
    std::uint64_t total_bytes = 0;
    std::string found;  // failed as "not_a_file": what sits at the part file's name ("fifo", "folder", …)
};
using ProgressFn = std::function<void(const DownloadProgress&)>;
// {"bytesDone", "modelId", "reason", "state", "totalBytes", "found"}, as the page reads it.
json::Value to_json(const DownloadProgress& event);

enum class OcrDownloadResult : std::uint8_t {
    local_only = 0,
    refused = 1,
    checksum = 2,
    network = 3,
    disk_full = 4,
    file_error = 5,
    already_running = 6,
    not_a_file = 7,  // a FIFO, folder, socket or device at the part file's name
    done = 255,
};
// The reason word sent with "failed"; empty for done and already_running.
std::string_view reason_text(OcrDownloadResult result);

class OcrModelStore {
public:
    OcrModelStore(std::filesystem::path data_dir, std::shared_ptr<egress::Transport> transport);

    const OcrModel& model() const { return ocr_model(); }
    std::filesystem::path installed_path() const;
    std::filesystem::path part_path() const;
    bool is_present() const;
    bool busy() const { return busy_.load(); }
    OcrDownloadResult download(const ProgressFn& progress);

private:
    OcrDownloadResult fetch_and_verify(const ProgressFn& progress);
    OcrDownloadResult verify(const ProgressFn& progress);

    std::filesystem::path ocr_dir_;
    std::filesystem::path tessdata_dir_;
    std::filesystem::path data_dir_;
    std::shared_ptr<egress::Transport> transport_;
    std::atomic<bool> busy_{false};
};

}  // namespace tolvar::ocr::model_store
