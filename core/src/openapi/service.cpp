#include "openapi/service.h"

#include <chrono>

#include "openapi/tool.h"

namespace tolvar::openapi {

namespace {

std::int64_t now_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ms < 0 ? 0 : ms;
}

}  // namespace

std::vector<tools::ToolPtr> tools_of(const StoredApi& api, const egress::SharedTransport& transport) {
    std::vector<tools::ToolPtr> out;
    for (const auto& op : api.operations)
        out.push_back(std::make_shared<OpenApiTool>(api.id, api.name, api.host, op, transport));
    return out;
}

ApiService::ApiService(db::SharedChatDb db, egress::SharedTransport transport, ChangeTools change_tools)
    : db_(std::move(db)), transport_(std::move(transport)), change_tools_(std::move(change_tools)) {}

void ApiService::register_api(const StoredApi& api) {
    auto made = tools_of(api, transport_);
    change_tools_([&](tools::ToolRegistry& registry) {
        registry.unregister_source(tools::ToolSource::open_api(api.id));
        // A refused operation is simply not offered; the others are.
        for (auto& tool : made) (void)registry.register_tool(std::move(tool));
    });
}

Result<StoredApi> ApiService::add(std::string_view file_name, std::string_view text) {
    auto added = db_->with_conn([&](db::Connection& c) { return ApiStore(c).add(file_name, text, now_ms()); });
    if (!added) return added;
    register_api(*added);
    return added;
}

Result<std::size_t> ApiService::load() {
    auto apis = TRY(list());
    for (const auto& api : apis) register_api(api);
    return apis.size();
}

Result<std::vector<StoredApi>> ApiService::list() {
    return db_->with_conn([](db::Connection& c) { return ApiStore(c).list(); });
}

Result<> ApiService::remove(std::string_view id) {
    TRY(db_->with_conn([&](db::Connection& c) { return ApiStore(c).remove(id); }));
    change_tools_([&](tools::ToolRegistry& registry) { registry.unregister_source(tools::ToolSource::open_api(std::string(id))); });
    return {};
}

void ApiService::unload_all() {
    change_tools_([](tools::ToolRegistry& registry) {
        std::vector<tools::ToolSource> sources;
        for (const auto& tool : registry.tools())
            if (tool->spec().source.kind == tools::ToolSource::Kind::open_api) sources.push_back(tool->spec().source);
        for (const auto& source : sources) registry.unregister_source(source);
    });
}

}  // namespace tolvar::openapi
