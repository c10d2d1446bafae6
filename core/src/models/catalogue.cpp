#include "models/catalogue.h"

#include <algorithm>

namespace tolvar::models::catalogue {

std::shared_ptr<const Catalogue> Catalogue::shipped() {
    static const auto shipped = std::make_shared<const Catalogue>();
    return shipped;
}

const ModelRow* Catalogue::find(std::string_view id) const {
    for (const auto& row : rows)
        if (row.id == id) return &row;
    return nullptr;
}

bool Catalogue::is_non_chat(std::string_view id) const {
    auto has = [&](const std::vector<std::string>& ids) { return std::ranges::find(ids, id) != ids.end(); };
    return has(embedding_ids) || has(reranker_ids);
}

std::vector<const ModelRow*> Catalogue::rows_of_size(std::uint64_t size) const {
    std::vector<const ModelRow*> out;
    for (const auto& row : rows)
        if (row.size_bytes == size) out.push_back(&row);
    return out;
}

bool is_picture_only(std::string_view, std::string_view id) { return id.starts_with("img-"); }

}  // namespace tolvar::models::catalogue
