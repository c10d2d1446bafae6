// ApiService: keeps the tool registry in step with table `api` — import,
// start-up load, delete, and unload after an erase.
//
// One rule: the store lock and the registry lock are never held together;
// the database work ends before the registry is changed.
#pragma once

#include <functional>
#include <memory>

#include "db/chat_db.h"
#include "egress/interfaces.h"
#include "openapi/store.h"
#include "tools/registry.h"

namespace tolvar::openapi {

// Runs a change on the shared registry under its write lock.
using ChangeTools = std::function<void(const std::function<void(tools::ToolRegistry&)>&)>;

// The tools of one stored API, in its order.
std::vector<tools::ToolPtr> tools_of(const StoredApi& api, const egress::SharedTransport& transport);

class ApiService {
public:
    ApiService(db::SharedChatDb db, egress::SharedTransport transport, ChangeTools change_tools);

    Result<StoredApi> add(std::string_view file_name, std::string_view text);
    // How many APIs there are; their tools registered.
    Result<std::size_t> load();
    Result<> remove(std::string_view id);
    void unload_all();
    Result<std::vector<StoredApi>> list();

private:
    void register_api(const StoredApi& api);

    db::SharedChatDb db_;
    egress::SharedTransport transport_;
    ChangeTools change_tools_;
};

}  // namespace tolvar::openapi
