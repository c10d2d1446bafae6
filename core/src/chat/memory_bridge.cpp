#include "chat/memory_bridge.h"

namespace tolvar::chat::memory_bridge {

json::Value to_json(const MemoryRef& ref) {
    json::Value out = json::Value::object();
    out["memoryId"] = ref.memory_id;
    out["snippet"] = ref.snippet;
    if (ref.profile) out["profile"] = true;
    if (ref.matched) out["matched"] = true;
    if (ref.forgotten) out["forgotten"] = true;
    return out;
}

json::Parsed<MemoryRef> read_memory_ref(const json::Value& value) {
    if (!value.is_object()) return std::unexpected(json::invalid_type(value, "struct MemoryRef"));
    MemoryRef ref;
    auto id = json::required_string(value, "memoryId");
    if (!id) return std::unexpected(id.error());
    auto snippet = json::required_string(value, "snippet");
    if (!snippet) return std::unexpected(snippet.error());
    ref.memory_id = std::move(*id);
    ref.snippet = std::move(*snippet);
    for (auto [name, field] : {std::pair{"profile", &ref.profile}, {"matched", &ref.matched}, {"forgotten", &ref.forgotten}}) {
        auto flag = json::optional_bool(value, name);
        if (!flag) return std::unexpected(flag.error());
        *field = flag->value_or(false);
    }
    return ref;
}

Result<std::vector<std::string>> fts_query_terms(db::Connection& conn, std::string_view text) {
    TRY(conn.exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp.query_tokenizer_probe USING fts5(text); "
                  "CREATE VIRTUAL TABLE IF NOT EXISTS temp.query_tokenizer_probe_vocab USING "
                  "fts5vocab(query_tokenizer_probe, 'instance');"));
    TRY(conn.execute("DELETE FROM temp.query_tokenizer_probe WHERE rowid = 0"));
    TRY(conn.execute("INSERT INTO temp.query_tokenizer_probe(rowid, text) VALUES (0, ?1)", text));
    std::vector<std::string> terms;
    TRY(conn.for_each("SELECT DISTINCT term FROM temp.query_tokenizer_probe_vocab WHERE doc = 0",
                      [&](db::Statement& s) { terms.push_back(s.text(0)); }));
    TRY(conn.execute("DELETE FROM temp.query_tokenizer_probe WHERE rowid = 0"));
    return terms;
}

Result<memory::AdmittedHits> search_logged(db::Connection& conn, std::string_view question) {
    auto hits = TRY(memory::retrieve_unguarded(conn, question));
    return memory::admit_and_log(conn, question, std::move(hits));
}

}  // namespace tolvar::chat::memory_bridge
