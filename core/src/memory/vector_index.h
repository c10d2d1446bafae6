// memory::vector_index: the memory vectors and the document passage vectors
// of one connection held in the process as one contiguous int8 matrix per
// table and model (a scale and a bound per row), so a meaning search reads
// no pages to score them. Loaded on first use; temporary triggers mark the
// rows the connection's own writers touch (for passages also their passage
// and their document's state), re-read before the next search; a commit by
// another connection (PRAGMA data_version) reloads it whole.
//
// One rule: no row's cosine with the query exceeds its estimate here by
// more than the search's margin (int8 rounding bounded per row), so a
// caller that re-scores candidates exactly, best estimate first, until
// estimate + margin falls below its k-th exact score finds the exact top k. Nothing of it
// is ever written anywhere: it lives and dies with the connection.
//
// Memory: 272 bytes per stored vector plus the row map (about 40), so about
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
    float approx = 0;  // the int8 estimate of the row's cosine with the query
    std::int64_t rowid = 0;
};

// Candidates of one search, handed out best estimate first in batches; no
// row's cosine exceeds its estimate by more than margin().
class Candidates {
public:
    Candidates() = default;
    Candidates(std::vector<Candidate> all, float margin) : all_(std::move(all)), margin_(margin) {}
    // The next at most n candidates, best estimate first; empty when done.
    std::vector<Candidate> next(std::size_t n);
    float margin() const { return margin_; }

private:
    std::vector<Candidate> all_;
    std::size_t taken_ = 0;
    float margin_ = 0;
};

// Rows of the model whose estimate plus its own bound reaches floor, for a query already
// normalised to 256 finite components.
Result<Candidates> candidates(db::Connection& conn, std::string_view model_id, std::span<const float> query,
                              float floor);

// The passage scan: the first cap vectors of the model whose passage
// belongs to an ingested document, in passage order, as the exact scan
// reads them (a vector that cannot be scored still takes its place).
struct PassageScan {
    // Scanned rows whose estimate plus its own bound reaches floor.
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
