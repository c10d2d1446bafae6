// The built-in "fast" knowledge model: a static embedding table shipped
// inside the program, so knowledge search has meaning vectors on a machine
// with no embedding model downloaded.
//
// The model is built from its resources (knowledge/static_resources.h) once
// per process, on first use, and is then either present (256 components) or
// absent for the rest of the run; concurrent first callers wait for the one
// build, and afterwards every thread reads it without a lock. A program
// built without resources has it absent, so every caller takes its
// words-only path.
//
// A text's vector is the mean of the table rows of its tokens, at most 512
// of them counted in the text's order (the unknown token and literal special
// tokens count but add no row; no [CLS]/[SEP] is added), scaled to unit
// length in double precision. A text with no row to add is 256 zeros.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "knowledge/wordpiece.h"

namespace tolvar::knowledge {

inline constexpr std::size_t kFastDimensions = 256;
inline constexpr std::string_view kFastModelId = "fast";
inline constexpr std::size_t kFastMaxTokens = 512;

// The static-embedding runtime: a tokenizer and one table row per token.
class StaticModel {
public:
    // From a tokenizer definition, a safetensors file holding one F32 tensor
    // "embeddings" of shape [vocabulary size, dimension], and the
    // configuration; none when any of them is not of this kind or they
    // disagree. The tensor bytes must outlive the model (they are read in
    // place when aligned).
    static std::optional<StaticModel> build(std::string_view tokenizer, std::span<const std::uint8_t> tensor,
                                            std::string_view config);

    std::size_t dimension() const { return columns_; }
    const WordPiece& tokenizer() const { return tokenizer_; }

    // The text's unit-length vector (see the file comment).
    std::vector<float> embed(std::string_view text) const;
    // The same pooling over ids already tokenised (ids out of the table add nothing).
    std::vector<float> pool(std::span<const std::uint32_t> ids) const;

private:
    explicit StaticModel(WordPiece tokenizer) : tokenizer_(std::move(tokenizer)) {}
    const float* rows() const { return owned_.empty() ? in_place_ : owned_.data(); }

    WordPiece tokenizer_;
    const float* in_place_ = nullptr;
    std::vector<float> owned_;  // when the bytes could not be read in place
    std::size_t row_count_ = 0;
    std::size_t columns_ = 0;
};

// What "fast" is built from these resources: the model when it has 256
// components, else none.
std::optional<StaticModel> build_fast_model(std::string_view tokenizer, std::span<const std::uint8_t> tensor,
                                            std::string_view config);

// The process's built-in model (building it on the first call), or null.
const StaticModel* fast_model();

// Whether the built-in model is present (building it on the first call).
bool fast_ready();

// The text's vector in the memory vectors' encoding (1024 bytes), or nothing
// when the model is absent. The text is used as given: no trimming, no prefix.
std::optional<std::vector<std::uint8_t>> fast_embed(std::string_view text);

}  // namespace tolvar::knowledge
