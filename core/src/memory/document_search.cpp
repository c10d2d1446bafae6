#include "memory/document_search.h"

namespace tolvar::memory::document_search {

json::Value to_json(const DocumentSource& s) {
    json::Value out = json::Value::object();
    out["passageId"] = s.passage_id;
    out["documentId"] = s.document_id;
    out["fileName"] = s.file_name;
    out["quote"] = s.quote;
    out["charStart"] = s.char_start;
    out["charEnd"] = s.char_end;
    if (s.forgotten) out["forgotten"] = true;
    return out;
}

json::Parsed<DocumentSource> read_document_source(const json::Value& value) {
    if (!value.is_object()) return std::unexpected(json::invalid_type(value, "struct DocumentSource"));
    DocumentSource s;
    for (auto [name, field] : {std::pair{"passageId", &s.passage_id}, {"documentId", &s.document_id},
                               {"fileName", &s.file_name}, {"quote", &s.quote}}) {
        auto text = json::required_string(value, name);
        if (!text) return std::unexpected(text.error());
        *field = std::move(*text);
    }
    for (auto [name, field] : {std::pair{"charStart", &s.char_start}, {"charEnd", &s.char_end}}) {
        auto n = json::required_u64(value, name);
        if (!n) return std::unexpected(n.error());
        *field = *n;
    }
    auto forgotten = json::optional_bool(value, "forgotten");
    if (!forgotten) return std::unexpected(forgotten.error());
    s.forgotten = forgotten->value_or(false);
    return s;
}

}  // namespace tolvar::memory::document_search
