#include "commands/network.h"

#include <sys/stat.h>

#include <array>

#include "ascii.h"
#include "chat_app/chat_app.h"
#include "commands/logs.h"
#include "content_uri/picked.h"
#include "network/consent_prefs.h"
#include "privacy/receipt.h"
#include "startup/state.h"
#include "tools/folder_grant.h"
#include "utf8.h"
#include "web_search/mask.h"

namespace tolvar::commands::network_commands {

namespace {

namespace fs = std::filesystem;
namespace net = tolvar::network;
using chat_app::ChatApp;
using ipc::Invocation;
using ipc::Outcome;
using ipc::core_failure;
using startup::Startup;
using startup::Store;
using logs::inside_own;
using logs::no_folder;
using logs::through_link;


ipc::Expected<std::shared_ptr<net::NetworkService>> service_of(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    if (!app->network) return core_failure(CoreError(errors::StoreUnavailable{}));
    return app->network;
}

// The write gate of the three commands that change stored data.
ipc::Expected<std::monostate> gate(const Startup& startup, Store& store) {
    if (auto refusal = startup.write_readiness(store)) return core_failure(startup::write_blocked(*refusal));
    return std::monostate{};
}

template <class T>
std::function<json::Parsed<T>(const json::Value&)> reader(json::Parsed<T> (*read)(const json::Value&)) {
    return [read](const json::Value& v) { return read(v); };
}

// The filter as the page sends it: an object, or its seven members in
// order; an absent range is this session.
json::Parsed<net::ExportFilter> export_filter(const json::Value& value) {
    static constexpr std::array<std::string_view, 7> members{"range",   "fromMs",      "toMs",          "purpose",
                                                             "outcome", "includeText", "conversationId"};
    json::Value object = json::Value::object();
    if (value.is_array()) {
        if (value.size() > members.size())
            return std::unexpected(json::JsonError{fmt::format("invalid length {}, expected at most 7", value.size())});
        for (std::size_t i = 0; i < value.size(); ++i) object[std::string(members[i])] = value[i];
    } else {
        object = value;
    }
    if (object.is_object() && (!object.contains("range") || object["range"].is_null())) object["range"] = "session";
    // Times are whole milliseconds since the epoch: never negative, never a fraction.
    for (const char* key : {"fromMs", "toMs"}) {
        if (!object.is_object() || !object.contains(key)) continue;
        const auto& t = object[key];
        if (t.is_number_float()) return std::unexpected(json::invalid_type(t, "u64"));
        if (t.is_number_integer() && !t.is_number_unsigned() && t.get<std::int64_t>() < 0)
            return std::unexpected(ipc::invalid_value(t, "u64"));
    }
    return net::export_filter_from_json(object);
}

Outcome consent_events(Invocation& in) {
    auto service = TRY(service_of(in));
    auto channel = TRY(in.channel("onEvent"));
    const bool settled = TRY(in.optional_arg<bool>("settled")).value_or(false);
    service->broker()->subscribe(std::make_shared<ChannelListener>(std::move(channel), settled));
    return json::Value(nullptr);
}

Outcome events(Invocation& in) {
    auto service = TRY(service_of(in));
    auto channel = TRY(in.channel("onEvent"));
    service->ledger()->subscribe(std::make_shared<ChannelEvents>(std::move(channel)));
    return json::Value(nullptr);
}

Outcome grant_revoke(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto service = TRY(service_of(in));
    auto host = TRY(in.arg<std::string>("host"));
    auto purpose = TRY(in.record<net::NetPurpose>("purpose", reader(net::purpose_from_json)));
    TRY(gate(*startup, *store));
    if (auto done = service->revoke_grant(host, purpose); !done) return core_failure(done.error());
    return json::Value(nullptr);
}

Outcome grants(Invocation& in) {
    auto service = TRY(service_of(in));
    auto list = service->ledger()->grants();
    if (!list) return core_failure(list.error());
    return net::grants_json(*list);
}

Outcome prefs_get(Invocation& in) {
    auto service = TRY(service_of(in));
    auto prefs = service->ledger()->prefs();
    if (!prefs) return core_failure(prefs.error());
    return net::prefs_json(*prefs);
}

Outcome prefs_set(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto service = TRY(service_of(in));
    net::NetworkPrefsPatch patch;
    patch.consent_mode = TRY(in.optional_record<net::ConsentMode>("consentMode", reader(net::mode_from_json)));
    patch.per_purpose =
        TRY(in.optional_record<net::PurposeModePatch>("perPurpose", reader(net::purpose_mode_patch_from_json)));
    patch.keep_search_text = TRY(in.optional_arg<bool>("keepSearchText"));
    patch.block_all = TRY(in.optional_arg<bool>("blockAll"));
    patch.never_ask_confirmed = TRY(in.optional_arg<bool>("neverAskConfirmed"));
    patch.records_start_seen = TRY(in.optional_arg<bool>("recordsStartSeen"));
    TRY(gate(*startup, *store));
    auto prefs = service->ledger()->set_prefs(patch);
    if (!prefs) return core_failure(prefs.error());
    return net::prefs_json(*prefs);
}

Outcome clear(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto service = TRY(service_of(in));
    TRY(gate(*startup, *store));
    auto deleted = service->ledger()->clear_history();
    if (!deleted) return core_failure(deleted.error());
    return json::Value{{"deleted", *deleted}};
}

Outcome receipt(Invocation& in) {
    auto service = TRY(service_of(in));
    auto filter = TRY(in.record<net::ExportFilter>("filter", export_filter));
    auto built = service->ledger()->receipt(filter);
    if (!built) return core_failure(built.error());
    return network_receipt::receipt_json(*built);
}

Outcome get(Invocation& in) {
    auto service = TRY(service_of(in));
    auto id = TRY(in.arg<std::string>("id"));
    auto event = service->ledger()->get(id);
    if (!event) return core_failure(event.error());
    return net::event_json(*event);
}

Outcome list(Invocation& in) {
    auto service = TRY(service_of(in));
    net::ListFilter filter;
    filter.range = TRY(in.optional_record<net::ListRange>("range", reader(net::range_from_json)))
                       .value_or(net::ListRange::session);
    filter.purpose = TRY(in.optional_record<net::NetPurpose>("purpose", reader(net::purpose_from_json)));
    filter.outcome = TRY(in.optional_record<net::NetOutcome>("outcome", reader(net::outcome_from_json)));
    if (auto before = TRY(in.optional_arg<std::uint64_t>("before")))
        filter.before = static_cast<std::int64_t>(std::min<std::uint64_t>(*before, INT64_MAX));
    filter.before_id = TRY(in.optional_arg<std::string>("beforeId"));
    filter.limit = TRY(in.optional_arg<std::uint32_t>("limit"));
    auto rows = service->ledger()->list(filter);
    if (!rows) return core_failure(rows.error());
    json::Value out = json::Value::array();
    for (const auto& row : *rows) out.push_back(net::event_json(row));
    return out;
}

Outcome summary(Invocation& in) {
    auto service = TRY(service_of(in));
    auto totals = service->ledger()->summary();
    if (!totals) return core_failure(totals.error());
    return net::summary_json(*totals);
}

Outcome consent_preview(Invocation& in) {
    auto service = TRY(service_of(in));
    auto purpose = TRY(in.record<net::NetPurpose>("purpose", reader(net::purpose_from_json)));
    auto text = TRY(in.arg<std::string>("text"));
    auto done = in.run_blocking([service, purpose, text = std::move(text)] { return service->preview(purpose, text); });
    if (!done) return core_failure(CoreError(errors::ModelOperation{"the consent preview ended unexpectedly"}));
    if (!*done) return core_failure(done->error());
    return web_search::mask::preview_json(**done);
}

Outcome consent_answer(Invocation& in) {
    auto service = TRY(service_of(in));
    auto request_id = TRY(in.arg<std::string>("requestId"));
    auto decision = TRY(in.record<net::ConsentDecision>("decision", reader(net::decision_from_json)));
    auto text = TRY(in.optional_arg<std::string>("text"));
    auto done = in.run_blocking([broker = service->broker(), request_id = std::move(request_id), decision,
                                 text = std::move(text)] { return broker->answer(request_id, decision, text); });
    if (!done) return core_failure(CoreError(errors::ModelOperation{"the consent answer ended unexpectedly"}));
    if (!*done) return core_failure(done->error());
    return json::Value(nullptr);
}

Outcome export_save(Invocation& in) {
    auto service = TRY(service_of(in));
    auto dest = TRY(in.arg<std::string>("dest"));
    auto kind = TRY(in.arg<std::string>("kind"));
    auto filter = TRY(in.record<net::ExportFilter>("filter", export_filter));
    std::optional<fs::path> data_dir;
    if (auto startup = in.try_state<Startup>()) data_dir = startup->data_dir();
    auto done = in.run_blocking([ledger = service->ledger(), data_dir, dest = std::move(dest), kind = std::move(kind),
                                 filter]() -> Result<net::SavedExport> {
        if (dest.size() >= 10 && content_uri::is_content_uri(dest))
            return std::unexpected(content_uri::export_to_content_uri(*ledger, dest, kind, filter));
        if (data_dir)
            if (auto refusal = export_place_refusal(*data_dir, dest, kind))
                return std::unexpected(CoreError::storage(*refusal));
        return ledger->save_export(dest, kind, filter);
    });
    if (!done) return core_failure(CoreError::storage("saving the file ended unexpectedly"));
    if (!*done) return core_failure(done->error());
    return json::Value{{"savedPath", (*done)->path}, {"rows", (*done)->rows}};
}

bool names_pdf(const fs::path& path) { return ascii::lower(path.extension().string()) == ".pdf"; }

bool is_link(const fs::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

bool ChannelListener::send(tolvar::network::ConsentRequest request) { return channel_.send(net::request_json(request)); }

bool ChannelListener::settled(const std::string& request_id) {
    return !tell_settled_ || channel_.send(net::settled_json(request_id));
}

bool ChannelEvents::send(tolvar::network::NetworkEvent event) { return channel_.send(net::event_json(event)); }

std::optional<std::string> export_place_refusal(const fs::path& data_dir, std::string_view dest, std::string_view kind) {
    if (dest.empty()) return std::string(no_folder);
    const fs::path given = fs::path(std::string(dest)).lexically_normal();
    const bool exact = kind == "pdf" && names_pdf(given);
    const fs::path folder = exact ? given.parent_path() : given;
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(folder, ec)) return std::string(no_folder);
    auto real = fs::canonical(folder, ec);
    if (ec) return std::string(no_folder);
    auto real_data = fs::canonical(data_dir, ec);
    if (ec) real_data = data_dir.lexically_normal();
    if (tools::path_within(given, data_dir.lexically_normal()) || tools::path_within(real, real_data))
        return std::string(inside_own);
    if (exact && is_link(real / given.filename())) return std::string(through_link);
    return std::nullopt;
}

void register_network_commands(ipc::BodyRegistry& registry) {
    registry.add("network_consent_events", consent_events);
    registry.add("network_events", events);
    registry.add("network_grant_revoke", grant_revoke);
    registry.add("network_grants", grants);
    registry.add("network_prefs_set", prefs_set);
    registry.add("network_prefs_get", prefs_get);
    registry.add("network_clear", clear);
    registry.add("network_receipt", receipt);
    registry.add("network_get", get);
    registry.add("network_list", list);
    registry.add("network_summary", summary);
    registry.add("web_consent_preview", consent_preview,
                 ipc::CommandFailure(CoreError(errors::ModelOperation{"the consent preview ended unexpectedly"})));
    registry.add("network_consent_answer", consent_answer,
                 ipc::CommandFailure(CoreError(errors::ModelOperation{"the consent answer ended unexpectedly"})));
    registry.add("network_export_save", export_save,
                 ipc::CommandFailure(CoreError::storage("saving the file ended unexpectedly")));
}

}  // namespace tolvar::commands::network_commands
