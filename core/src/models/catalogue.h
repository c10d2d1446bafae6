// The shipped model catalogue as the engine host reads it: chat rows (id,
// name, file size, whether the system text folds into the user turn) and the
// ids of the two non-chat models.
//
// Least form: no rows ship yet; a caller (a test) may hand its own rows. The
// full catalogue with its files, projectors and hub rows replaces this.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar::models::catalogue {

struct ModelRow {
    std::string id;
    std::string name;
    std::uint64_t size_bytes = 0;
    bool fold_system = false;  // the prompt style that folds the system text into the user turn
};

inline constexpr std::string_view embedding_model_id = "nomic-embed-text-v1.5";
inline constexpr std::string_view reranker_model_id = "bge-reranker-v2-m3";

struct Catalogue {
    std::vector<ModelRow> rows;  // catalogue order
    std::vector<std::string> embedding_ids{std::string(embedding_model_id)};
    std::vector<std::string> reranker_ids{std::string(reranker_model_id)};

    // The catalogue the app ships (least form: no chat rows).
    static std::shared_ptr<const Catalogue> shipped();

    const ModelRow* find(std::string_view id) const;
    bool is_non_chat(std::string_view id) const;
    std::vector<const ModelRow*> rows_of_size(std::uint64_t size) const;
};

// Picture models cannot chat; their ids begin "img-".
bool is_picture_only(std::string_view architecture, std::string_view id);

}  // namespace tolvar::models::catalogue
