// memory::vector_index: the memory vectors and the document passage vectors
// of one connection held in the process as one contiguous int8 matrix per
// table and model (a scale and a bound per row), so a meaning search reads
// no pages to score them. Loaded on first use; temporary triggers mark the
// rows the connection's own writers touch (for passages also their passage
// and their document's state), re-read before the next search; a commit by
// another connection (PRAGMA data_version) reloads it whole.
//
// One rule: no row's cosine with the query exceeds the upper bound handed
// out with it (the int8 and int16 rounding bounded per row), so a caller
// that re-scores candidates exactly, highest bound first, until the bound
// falls below its k-th exact score finds the exact top k. Nothing of it is
// ever written anywhere: it lives and dies with the connection. Large scans
// are split over a few threads kept for the process.
//
// Memory: 276 bytes per stored vector plus the row map (about 40), so about
// 31 MB at 100,000 memories and 310 MB at 1,000,000; a passage row takes 5
// bytes more.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core_error.h"
#include "db/sqlite.h"

namespace tolvar::memory::vector_index {

struct Candidate {
    float upper = 0;  // the row's cosine with the query is at most this
    std::int64_t rowid = 0;
};

// Candidates of one search, handed out highest bound first in batches.
class Candidates {
public:
    Candidates() = default;
    explicit Candidates(std::vector<Candidate> all) : all_(std::move(all)) {}
    // The next at most n candidates, highest bound first; empty when done.
    std::vector<Candidate> next(std::size_t n);

private:
    std::vector<Candidate> all_;
    std::size_t taken_ = 0;
};

// Rows of the model whose bound reaches floor, for a query already
// normalised to 256 finite components.
Result<Candidates> candidates(db::Connection& conn, std::string_view model_id, std::span<const float> query,
                              float floor);

// The passage scan: the first cap vectors of the model whose passage
// belongs to an ingested document, in passage order, as the exact scan
// reads them (a vector that cannot be scored still takes its place).
struct PassageScan {
    // Scanned rows whose bound reaches floor.
    Candidates candidates;
    // The passages of among that the scan scored, in among's order.
    std::vector<std::int64_t> judged;
};
Result<PassageScan> passage_candidates(db::Connection& conn, std::string_view model_id, std::span<const float> query,
                                       float floor, std::size_t cap, std::span<const std::int64_t> among);

// Rows and bytes the connection's matrices hold now (0, 0 before first use).
struct Footprint {
    std::size_t rows = 0;
    std::size_t bytes = 0;
};
Footprint footprint(db::Connection& conn);

}  // namespace tolvar::memory::vector_index
