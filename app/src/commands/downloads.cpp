/*
 * Passes the page's download commands to the app's one downloads hub and answers with its rows as
 * JSON. Rows also flow the other way: the hub calls the sinks subscribed to it, one kind
 * forwarding each row to a page's channel, the other tracking which downloads are active to keep
 * the computer awake.
 */
#include "commands/downloads.h"

#include "chat_app/chat_app.h"
#include "keep_awake/holders.h"

namespace tolvar::commands::downloads {

namespace {

using chat_app::ChatApp;
using ipc::Invocation;
using ipc::Outcome;
using ipc::core_failure;
using tolvar::models::DownloadsHub;
using tolvar::models::DownloadView;

ipc::Expected<std::shared_ptr<DownloadsHub>> hub_of(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    // Callers can use the hub without a null check: an app without one is answered here as an
    // unavailable store.
    if (!app->downloads) return core_failure(CoreError(errors::StoreUnavailable{}));
    return app->downloads;
}

Outcome answer(Result<DownloadView> done) {
    if (!done) return core_failure(std::move(done).error());
    return tolvar::models::to_json(*done);
}

Outcome events(Invocation& in) {
    auto hub = TRY(hub_of(in));
    auto channel = TRY(in.channel("onEvent"));
    hub->subscribe(std::make_shared<ChannelSink>(std::move(channel)));
    return json::Value(nullptr);
}

Outcome list(Invocation& in) {
    auto hub = TRY(hub_of(in));
    json::Value rows = json::Value::array();
    for (const auto& row : hub->list()) rows.push_back(tolvar::models::to_json(row));
    return rows;
}

Outcome start(Invocation& in) {
    auto hub = TRY(hub_of(in));
    auto id = TRY(in.arg<std::string>("modelId"));
    return answer(hub->start(id));
}

Outcome resume(Invocation& in) {
    auto hub = TRY(hub_of(in));
    auto id = TRY(in.arg<std::string>("id"));
    // The same hub call as start; only the argument's name differs, "id" here and "modelId" there.
    return answer(hub->start(id));
}

Outcome pause(Invocation& in) {
    auto hub = TRY(hub_of(in));
    auto id = TRY(in.arg<std::string>("id"));
    return answer(hub->pause(id));
}

Outcome cancel(Invocation& in) {
    auto hub = TRY(hub_of(in));
    auto id = TRY(in.arg<std::string>("id"));
    return answer(hub->cancel(id));
}

}  // namespace

bool ChannelSink::send(const DownloadView& row) { return channel_.send(tolvar::models::to_json(row)); }

bool is_active(std::string_view state) { return state == "queued" || state == "running" || state == "verifying"; }

bool KeepAwakeSink::send(const DownloadView& row) {
    // Held through hold and release as well, so those calls happen in the same order as the
    // changes to the set.
    std::lock_guard lock(mutex_);
    const bool was_empty = active_.empty();
    if (is_active(row.state)) {
        // A set counts a download once however many rows it sends: "queued" for one id takes the
        // hold, "running" changes nothing, and a later inactive state releases it if no other id
        // remains.
        active_.insert(row.id);
    } else {
        active_.erase(row.id);
    }
    if (was_empty && !active_.empty()) keep_awake::hold(keep_awake::downloads_holder);
    if (!was_empty && active_.empty()) keep_awake::release(keep_awake::downloads_holder);
    return true;
}

std::size_t KeepAwakeSink::active() {
    std::lock_guard lock(mutex_);
    return active_.size();
}

void register_download_commands(ipc::BodyRegistry& registry) {
    registry.add("downloads_events", events);
    registry.add("downloads_list", list);
    registry.add("downloads_start", start);
    registry.add("downloads_resume", resume);
    registry.add("downloads_pause", pause);
    registry.add("downloads_cancel", cancel);
}

}  // namespace tolvar::commands::downloads
