// Import staging: another assistant's chat export, uploaded in chunks into
// one file under the data folder until the import run reads it; and the
// run's two tools for the transcript built from it (byte windows for the
// model, and moving a window's candidates into the whole import's result).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core_error.h"
#include "durable_file.h"
#include "inference/data_paths.h"
#include "inference/extraction.h"
#include "regular_file.h"

namespace tolvar::memory::import_staging {

inline constexpr std::uint64_t max_bytes = std::uint64_t{1} << 31;

std::filesystem::path staging_folder(const inference::DataPaths& paths);

// Chunk 0 starts the import (every staged file goes first); chunk n is
// appended only after chunks 0 … n-1, so a retried or skipped chunk is
// refused rather than corrupting the copy. Answers the file's size.
Result<std::uint64_t> append_chunk(const inference::DataPaths& paths, std::string_view import_id,
                                   std::uint64_t index, std::string_view bytes);

// Owns one import's staging file: dropping it deletes the file. The staging
// folder is opened once at the claim, refusing a link at it, and the file is
// read and removed through that folder alone.
class StagingFile {
public:
    static Result<StagingFile> claim(const inference::DataPaths& paths, std::string_view import_id);
    StagingFile(StagingFile&& other) noexcept : folder_(std::exchange(other.folder_, std::nullopt)), name_(std::move(other.name_)) {}
    StagingFile& operator=(StagingFile&&) = delete;
    ~StagingFile();
    // The staged copy, opened inside the folder refusing a link at its name.
    std::expected<RegularFile, NotRegular> open() const;

private:
    StagingFile(durable_file::Folder folder, std::string name) : folder_(std::move(folder)), name_(std::move(name)) {}
    std::optional<durable_file::Folder> folder_;
    std::string name_;
};

Result<> discard(const inference::DataPaths& paths, std::string_view import_id);
// Deletes everything staged; answers how many entries went.
Result<std::uint64_t> sweep(const inference::DataPaths& paths);

// Byte ranges [start, end) covering text, on UTF-8 boundaries, cut after a
// blank line where one falls inside a window.
std::vector<std::pair<std::size_t, std::size_t>> windows(std::string_view text, std::size_t size);

// Moves window's candidates into result with spans shifted by offset;
// a bad span is dropped and counted as discarded.
void shift_into(inference::ExtractionOutput& result, std::uint64_t offset, inference::ExtractionOutput&& window);

}  // namespace tolvar::memory::import_staging
