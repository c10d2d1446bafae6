// tools …: the tool registry from a shell — the registered tools, one call
// run through the chat turn's steps (logged, approved by the rules or by
// --answer, run), and the action log.
#include <fmt/format.h>

#include <charconv>

#include "chat/tool_turn/approvals.h"
#include "chat/tool_turn/run_calls.h"
#include "command.h"
#include "options.h"
#include "store_for_tool.h"
#include "tools/action_log.h"
#include "tools/builtin.h"
#include "tools/folder_tools.h"

namespace tolvar::tool {
namespace cmd_tools {

namespace {

// The shell is the person here: every model counts as tested.
struct AnyModel : tools::ToolMarks {
    bool passed(std::string_view) const override { return true; }
};

// Answers each card with --answer (none: deny) and prints nothing.
struct ShellApprover : chat::tool_turn::Approver {
    // Stays empty without --answer, and ask then denies.
    std::optional<tools::Decision> answer;
    std::vector<json::Value> cards;
    tools::Decision ask(const tools::ApprovalRequest& r) override {
        // The card is kept before the answer is given, so a denied call still shows up in the
        // output's "cards".
        cards.push_back(tools::to_json(r));
        return answer.value_or(tools::Decision::deny);
    }
    void ended(std::string_view, tools::action_log::ActionStatus) override {}
};

// The two folder tools are built from the grant passed in, so the caller decides which folder they
// work with; listing passes a fresh one because it reads only the specs.
tools::ToolRegistry app_registry(std::shared_ptr<tools::FolderGrant> grant) {
    auto registry = tools::ToolRegistry::with_builtins();
    auto [list, read] = tools::folder_tools(grant);
    (void)registry.register_tool(std::move(list));
    (void)registry.register_tool(std::move(read));
    return registry;
}

// Gives a number only when the whole text is one: "12" gives 12, while "12x" stops at the x and
// gives nothing, as does empty text. Callers therefore see a malformed option exactly as they see
// an absent one.
std::optional<std::int64_t> number(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
    if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return v;
}

// Picks the subcommand by its name and its count of positional arguments; a mismatch in either
// falls through to the usage error at the end.
int run(const Args& args) {
    if (args.empty()) return usage_error("tools");
    const std::string& sub = args[0];
    auto p = parse_args(Args(args.begin() + 1, args.end()), {"agent"});
    const auto& pos = p.positional;
    if (sub == "list" && pos.size() <= 1) {
        json::Value out = json::Value::array();
        for (const auto& tool : app_registry(std::make_shared<tools::FolderGrant>()).tools()) out.push_back(tools::to_json(tool->spec()));
        print(out);
        return 0;
    }
    if (sub == "log" && pos.size() == 1) {
        tools::action_log::Page page{.thread_id = p.option("thread"), .before_ms = number(p.option("before-ms")),
                                     .before_id = p.option("before-id")};
        // Set only when a number was read, so the page otherwise keeps its own default limit.
        if (auto limit = number(p.option("limit"))) page.limit = static_cast<std::uint32_t>(*limit);
        return with_store(pos[0], [&](db::Connection& c) -> Result<json::Value> {
            json::Value out = json::Value::array();
            for (const auto& row : TRY(tools::action_log::list(c, page))) out.push_back(tools::action_log::to_json(row));
            return out;
        });
    }
    if (sub == "run" && (pos.size() == 3 || pos.size() == 4)) {
        auto store = open_shared_store(pos[0]);
        if (!store) return print_error(store.error());
        tools::set_note_db(*store);
        ShellApprover approver;
        if (auto answer = p.option("answer")) {
            // The answer is read before the call is set up, so an unknown word ends the command
            // with nothing run.
            auto decided = tools::read_decision(json::Value(*answer));
            if (!decided) return print_error(decided.error().text());
            approver.answer = *decided;
        }
        // Without --folder the grant stays as it was made. A folder it refuses ends the command
        // before the registry is built.
        auto grant = std::make_shared<tools::FolderGrant>();
        if (auto folder = p.option("folder"))
            if (auto set = grant->set(*folder); !set) return print_error(set.error());
        // A missing or malformed --utc-offset counts as 0, and --agent matters only by being
        // present.
        auto turn = chat::tool_turn::tools_for_turn(
            app_registry(grant),
            {.thread_id = pos[1], .provider_id = "local", .model_id = "tolvar-core", .marks = std::make_shared<AnyModel>()},
            p.options.contains("agent"), static_cast<std::int32_t>(number(p.option("utc-offset")).value_or(0)));
        if (!turn) return print_error("no tool is offered");
        std::mutex grants_mutex;
        // These grants live for this one command, so nothing allowed for the conversation carries
        // over to the next run.
        tools::ConversationGrants grants;
        // Exactly one call is passed, under a fixed id, and its arguments default to an empty JSON
        // object when ARGS_JSON is left out.
        auto messages = chat::tool_turn::run_tool_calls(
            *turn, **store, std::nullopt, {{"call-1", pos[2], pos.size() == 4 ? pos[3] : "{}"}}, approver,
            {grants_mutex, grants},
            [] {
                // The time is handed over as milliseconds since the Unix epoch.
                return std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                    .count();
            },
            {});
        json::Value out = json::Value::object();
        out["cards"] = approver.cards;
        // With a single call, the first message holds its result; null stands for no message at
        // all. The exit code is 0 even when the call was denied, so the outcome has to be read
        // from this output.
        out["forModel"] = messages.empty() ? json::Value(nullptr) : json::Value(messages[0].content);
        print(out);
        return 0;
    }
    return usage_error("tools");
}

const ToolCommand command{"tools",
                          "tools list | tools run DIR THREAD NAME [ARGS_JSON] [--answer allow_once|deny] "
                          "[--folder PATH] [--utc-offset MINUTES] [--agent] | tools log DIR [--thread ID] "
                          "[--before-ms MS] [--before-id ID] [--limit N]",
                          run};

}  // namespace

}  // namespace cmd_tools
}  // namespace tolvar::tool
