// The capture commands: a photo sent in a chat becomes a proposal, and the
// text-recognition model's status and download.
#pragma once

#include <string>

#include "download_keepalive/keepalive.h"
#include "ipc/host.h"
#include "ocr/model_store.h"

namespace tolvar::commands::capture {

// The dock entry of one text-recognition model download, "ocr:" + the
// model id under the model's name: open from the command's start until the
// first final record or the end of the download thread, finished once.
class OcrKeepAlive : public download_keepalive::Entry {
public:
    explicit OcrKeepAlive(ipc::Host& app);
    void on(const ocr::model_store::DownloadProgress& record) { Entry::on(record.state, record.bytes_done, record.total_bytes); }
};

void register_capture_commands(ipc::BodyRegistry& registry);

}  // namespace tolvar::commands::capture
