// The picture reader a photo capture hands the chat service: this
// computer's text recognition over the language data in place at the time
// of the call, so a download takes effect without a restart.
#pragma once

#include <filesystem>

#include "ocr/ocr.h"
#include "photo_capture/photo_capture.h"

namespace tolvar::photo_capture {

PictureReader system_picture_reader(std::filesystem::path data_dir);

// A picture's reading failure as a photo's: every door that reads a photo
// says the reader's failures as the text reader's own doors do, and only a
// picture read into no known failure is unreadable.
ReadFailure read_failure(ocr::OcrFailure failure);

}  // namespace tolvar::photo_capture
