// AssistantStore: the assistant table on the shared connection. A thin value
// that borrows the connection for one call; the caller holds the store lock.
#pragma once

#include <string_view>
#include <vector>

#include "assistants/records.h"
#include "core_error.h"
#include "db/sqlite.h"

namespace tolvar::assistants {

class AssistantStore {
public:
    explicit AssistantStore(db::Connection& conn) : conn_(conn) {}

    Result<Assistant> get(std::string_view id);
    // The built-in row first, then by ASCII-lowered name, then by id.
    Result<std::vector<Assistant>> list();
    Result<Assistant> create(const AssistantDraft& draft);
    Result<Assistant> update(std::string_view id, const AssistantDraft& draft);
    Result<> remove(std::string_view id);

private:
    db::Connection& conn_;
};

}  // namespace tolvar::assistants
