// memory::vectors: meaning vectors of memory versions (table memory_vector),
// the one vector encoding of the app (little-endian f32, no header) and
// cosine similarity, with the indexer's pending list, counts and repair.
//
// One rule: vectors of different models are never compared, and a stored
// memory vector is exactly 256 components (1024 bytes); anything else is
// skipped by search and dropped by repair, never an error.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core_error.h"
#include "db/sqlite.h"
#include "memory/retrieval.h"

namespace tolvar::memory::vectors {

inline constexpr std::size_t dimensions = 256;
inline constexpr std::size_t vector_bytes = dimensions * 4;
inline constexpr float min_similarity = 0.6f;
// A version that is its memory's live current one, in SQL over `m` (memory)
// and `mv` (memory_version).
inline constexpr std::string_view live_version =
    "m.status = 'active' AND m.current_version_id = mv.id AND mv.retired_at IS NULL AND mv.content IS NOT NULL";

struct Repair {
    std::uint64_t dropped = 0;
    bool created = false;
};

struct Counts {
    std::uint32_t stored = 0;
    std::uint32_t live = 0;
};

std::vector<std::uint8_t> encode(std::span<const float> vector);
// Components of a BLOB whose length is a multiple of 4.
std::vector<float> decode(std::span<const std::uint8_t> bytes);
// 0 for different or zero lengths, non-finite components or a zero norm.
float cosine(std::span<const float> a, std::span<const float> b);
// The first 256 components divided by their norm when it is positive and finite.
std::vector<float> normalised(std::span<const float> vector);

Result<> store(db::Connection& conn, std::string_view version_id, std::string_view model_id,
               std::span<const float> vector);
// Live versions used in answers at similarity ≥ 0.6, best first (equal
// scores by version id), at most limit: the exact top k of every stored
// vector, scored through the connection's vector_index.
Result<std::vector<RetrievalHit>> nearest(db::Connection& conn, std::string_view model_id, std::span<const float> query,
                                          std::size_t limit);
// Live versions without a vector of this model, oldest first.
Result<std::vector<std::pair<std::string, std::string>>> pending(db::Connection& conn, std::string_view model_id,
                                                                  std::size_t limit);
Result<Counts> counts(db::Connection& conn, std::string_view model_id);
Result<Repair> check_and_repair(db::Connection& conn, std::string_view model_id);

}  // namespace tolvar::memory::vectors
