// memory::chunking: a long text cut into byte ranges of at most a limit,
// at a blank line, a line end or white space where one falls inside.
//
// One rule: the ranges are contiguous, cover the whole text and end on
// character boundaries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "core_error.h"
#include "inference/extraction.h"
#include "memory/ingest_request.h"

namespace tolvar::memory::chunking {

using Range = std::pair<std::size_t, std::size_t>;

// An empty text is one range (0, 0).
std::vector<Range> split_ranges(std::string_view text, std::size_t limit);

using WindowExtractor = std::function<Result<inference::ExtractionOutput>(std::string_view window)>;

// The extractor over windows of at most 8000 bytes, in order: a stop is
// checked before each window (Cancelled), then its progress reported; the
// spans that read as "start:end" are moved by the window's start.
Result<inference::ExtractionOutput> extract_in_chunks(std::string_view text, const WindowExtractor& extractor,
                                                      const std::function<bool()>& cancelled,
                                                      const std::function<void(const IngestProgress&)>& progress);

}  // namespace tolvar::memory::chunking
