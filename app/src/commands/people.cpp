#include "commands/people.h"

#include "commands/store_calls.h"
#include "ipc/failure.h"
#include "people/people.h"
#include "startup/state.h"

namespace tolvar::commands::people {
namespace {

namespace pp = tolvar::people;
using ipc::core_failure;
using ipc::Invocation;
using ipc::Outcome;
using startup::Startup;
using startup::Store;

Outcome list(Invocation& in) {
    auto store = TRY(in.state<Store>("store"));
    return on_store(*store, [](db::Connection& c) -> Result<json::Value> { return pp::to_json(TRY(pp::list(c))); });
}

Outcome detail(Invocation& in) {
    auto store = TRY(in.state<Store>("store"));
    auto name = TRY(in.arg<std::string>("name"));
    return on_store(*store, [&](db::Connection& c) -> Result<json::Value> { return pp::to_json(TRY(pp::detail(c, name))); });
}

Outcome merge(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto from = TRY(in.arg<std::string>("from"));
    auto into = TRY(in.arg<std::string>("into"));
    if (auto refused = write_gate(*startup, *store)) return std::unexpected(*refused);
    return on_store(*store, [&](db::Connection& c) -> Result<json::Value> { return json::Value(TRY(pp::merge(c, from, into))); });
}

Outcome unmerge(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto alias = TRY(in.arg<std::string>("alias"));
    if (auto refused = write_gate(*startup, *store)) return std::unexpected(*refused);
    return on_store(*store, [&](db::Connection& c) -> Result<json::Value> {
        TRY(pp::unmerge(c, alias));
        return json::Value(nullptr);
    });
}

}  // namespace

void register_people_commands(ipc::BodyRegistry& registry) {
    registry.add("people_list", list);
    registry.add("person_detail", detail);
    registry.add("people_merge", merge);
    registry.add("people_unmerge", unmerge);
}

}  // namespace tolvar::commands::people
