#include "quick_ask/terms.h"

#include "json.h"
#include "settings/store.h"

namespace tolvar::quick_ask {

const std::string_view legal_facts = R"({"schema": 1, "version": "1.1.0"})";

bool terms_accepted_now(startup::Store& store) {
    auto stored = store.db->with_conn([](db::Connection& conn) { return settings::SettingsStore(conn).terms_accepted(); });
    if (!stored || !*stored) return false;
    // Parsed on every call: the document is small and the answer never stale.
    auto facts = json::parse(legal_facts);
    if (!facts || !facts->is_object()) return false;
    auto version = facts->find("version");
    if (version == facts->end() || !version->is_string()) return false;
    return **stored == version->get<std::string>();
}

}  // namespace tolvar::quick_ask
