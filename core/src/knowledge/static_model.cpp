#include "knowledge/static_model.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "json.h"
#include "knowledge/safetensors.h"
#include "knowledge/static_resources.h"
#include "memory/vectors.h"

namespace tolvar::knowledge {

namespace {

// The two keys by which a configuration says it is this runtime's kind.
constexpr std::string_view kind_key = "model_type";
constexpr std::string_view kind = "tolvar-static";
constexpr std::string_view kind_version_key = "model_version";
constexpr std::uint64_t kind_version = 1;

const json::Value* config_member(const json::Value& object, std::string_view name) {
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// The configuration's dimension when every key is present with its kind of
// value; the distillation keys (PCA, Zipf weighting, sequence length) are
// informative only. Output is always normalised, so "normalize" must say so.
std::optional<std::uint64_t> configured_dimension(std::string_view config) {
    auto parsed = json::parse(config);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json::Value& c = *parsed;
    const json::Value* type = config_member(c, kind_key);
    const json::Value* version = config_member(c, kind_version_key);
    const json::Value* tokenizer = config_member(c, "tokenizer_name");
    const json::Value* pca = config_member(c, "apply_pca");
    const json::Value* zipf = config_member(c, "apply_zipf");
    const json::Value* hidden = config_member(c, "hidden_dim");
    const json::Value* length = config_member(c, "seq_length");
    const json::Value* normalize = config_member(c, "normalize");
    if (!type || !type->is_string() || type->get_ref<const std::string&>() != kind || !version ||
        !version->is_number_unsigned() || version->get<std::uint64_t>() != kind_version || !tokenizer ||
        !tokenizer->is_string() || !pca || !(pca->is_null() || pca->is_number_unsigned()) || !zipf ||
        !zipf->is_boolean() || !hidden || !hidden->is_number_unsigned() || !length ||
        !length->is_number_unsigned() || length->get<std::uint64_t>() == 0 || !normalize ||
        !normalize->is_boolean() || !normalize->get<bool>())
        return std::nullopt;
    return hidden->get<std::uint64_t>();
}

}  // namespace

std::optional<StaticModel> StaticModel::build(std::string_view tokenizer, std::span<const std::uint8_t> tensor,
                                              std::string_view config) {
    auto words = WordPiece::from_json(tokenizer);
    if (!words) return std::nullopt;
    auto matrix = safetensors::read_f32_matrix(tensor, "embeddings");
    if (!matrix || matrix->rows != words->id_bound()) return std::nullopt;
    auto dimension = configured_dimension(config);
    if (!dimension || *dimension != matrix->columns) return std::nullopt;

    StaticModel model(std::move(*words));
    model.row_count_ = matrix->rows;
    model.columns_ = matrix->columns;
    const std::size_t count = matrix->rows * matrix->columns;
    const auto* bytes = matrix->data.data();
    if constexpr (std::endian::native == std::endian::little) {
        if (reinterpret_cast<std::uintptr_t>(bytes) % alignof(float) == 0)
            model.in_place_ = reinterpret_cast<const float*>(bytes);
    }
    if (!model.in_place_) {
        model.owned_.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            std::uint32_t bits = 0;
            for (int b = 0; b < 4; ++b) bits |= std::uint32_t{bytes[i * 4 + b]} << (8 * b);
            model.owned_[i] = std::bit_cast<float>(bits);
        }
    }
    // A row of NaN or infinity would make every text holding its token NaN.
    const float* rows = model.rows();
    for (std::size_t i = 0; i < count; ++i)
        if (!std::isfinite(rows[i])) return std::nullopt;
    return model;
}

std::vector<float> StaticModel::embed(std::string_view text) const {
    std::vector<std::uint32_t> ids;
    ids.reserve(32);
    tokenizer_.encode(text, kFastMaxTokens, ids);
    return pool(ids);
}

std::vector<float> StaticModel::pool(std::span<const std::uint32_t> ids) const {
    // The mean's division by the count cancels in the scaling to unit
    // length, so the sum is scaled directly (exact for unit rows).
    std::vector<double> sum(columns_, 0.0);
    const float* table = rows();
    for (std::uint32_t id : ids) {
        if (id >= row_count_ || tokenizer_.is_special(id)) continue;
        const float* row = table + std::size_t{id} * columns_;
        for (std::size_t i = 0; i < columns_; ++i) sum[i] += row[i];
    }
    double squares = 0;
    for (double v : sum) squares += v * v;
    const double norm = std::sqrt(squares);
    std::vector<float> out(columns_, 0.0f);
    if (norm > 0 && std::isfinite(norm))
        for (std::size_t i = 0; i < columns_; ++i) out[i] = static_cast<float>(sum[i] / norm);
    return out;
}

std::optional<StaticModel> build_fast_model(std::string_view tokenizer, std::span<const std::uint8_t> tensor,
                                            std::string_view config) {
    auto model = StaticModel::build(tokenizer, tensor, config);
    if (!model || model->dimension() != kFastDimensions) return std::nullopt;
    return model;
}

const StaticModel* fast_model() {
    // A function-local static: the first callers race safely, later ones
    // read it without a lock; absent stays absent, with no retry.
    static const std::optional<StaticModel> model = []() -> std::optional<StaticModel> {
        auto resources = static_resources();
        if (!resources) return std::nullopt;
        return build_fast_model(resources->tokenizer, resources->tensor, resources->config);
    }();
    return model ? &*model : nullptr;
}

bool fast_ready() { return fast_model() != nullptr; }

std::optional<std::vector<std::uint8_t>> fast_embed(std::string_view text) {
    const StaticModel* model = fast_model();
    if (!model) return std::nullopt;
    return memory::vectors::encode(model->embed(text));
}

}  // namespace tolvar::knowledge
