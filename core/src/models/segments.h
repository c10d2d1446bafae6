// Parallel segmented download of one large file: fixed-size blocks fetched
// as byte ranges by up to `max_workers` threads, written where they belong
// in the one part file, with a small record "{row id}.part.seg" of each
// block's progress so a resumed download only asks for the missing bytes.
//
// Workload: files of 64 MiB and more (up to hundreds of GiB), 32 MiB blocks,
// one record write a second. Rule: a block's counter never runs ahead of
// what was written to the file, and the first outcome a worker records wins.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "models/download_job.h"

namespace tolvar::models::segments {

struct Sidecar {
    std::uint64_t size = 0;
    std::string sha256;
    std::uint64_t block = 0;
    std::vector<std::uint64_t> done;
};
std::filesystem::path sidecar_path(const ModelDirs& dirs, std::string_view row_id);
std::optional<Sidecar> read_sidecar(const ModelDirs& dirs, std::string_view row_id);

// Whether the file goes in segments: more than one worker allowed, a size of
// at least min_parallel_size, and no part file or one with a record.
bool plan_segments(const DownloadTuning& tuning, const ModelDirs& dirs, const ModelRow& row, std::uint64_t existing);

// The sum of the record's counters when it reads.
std::optional<std::uint64_t> sidecar_progress(const ModelDirs& dirs, std::string_view row_id);
void delete_sidecar(const ModelDirs& dirs, std::string_view row_id);

// Fetches the row's file; `offset` is its place within the job's bytes.
download_job::FileOutcome fetch_segmented(download_job::Job& job, const ModelRow& row, std::uint64_t offset);

}  // namespace tolvar::models::segments
