// The registry: registration, what a turn is offered, the refusals of
// prepare, the approval rules and the run's checks of thread and `ToolSpec`.
#include <gtest/gtest.h>

#include "tools/registry.h"

namespace tolvar::tools {
namespace {

// The tests walk a tool call along its whole path: a registry offers tools for a context,
// `prepare` checks a call and yields a `PreparedCall`, `auto_approve` or `request` and `decide`
// settle approval, and `run` executes the approved call. `Fixture` supplies the built-in tools,
// three `Echo` tools and a context in which they are offered, and each test changes its own copy.
// Grants live outside the registry in a `ConversationGrants` that the test passes in, so the same
// prepared call can be tried before and after a grant. The tables compare results as plain text,
// which keeps the wording of each refusal fixed.
struct Marks : ToolMarks {
    // Only the model id "tested" passes, so changing `model_id` to anything else is enough to make
    // a context untested.
    bool passed(std::string_view id) const override { return id == "tested"; }
};

// A tool whose `ToolSpec` the test chooses, answering its arguments back.
struct Echo : Tool {
    // Held by value because `spec()` hands out a reference, which must stay valid as long as the
    // tool does.
    ToolSpec s;
    explicit Echo(ToolSpec spec) : s(std::move(spec)) {}
    const ToolSpec& spec() const override { return s; }
    // The arguments go into the summary, so a test can see from it which ones the prepared call
    // carries: {"n":1} gives `Echo {"n":1}`.
    std::string describe(const json::Value& a) const override { return "Echo " + json::dump(a); }
    RunResult run(const CallContext&, const json::Value& a) const override { return ToolOutput{json::dump(a), "echoed"}; }
};

// The schema requires an integer n, so `{}` is refused and `{"n":1}` passes. The platform is Linux
// alone, which is why these tools drop out of the phone case in the offer test.
ToolSpec echo_spec(std::string name, Effect effect, ToolSource source = ToolSource::built_in()) {
    return ToolSpec{.source = std::move(source),
                    .name = std::move(name),
                    .title = "Echo",
                    .description = "Echoes.",
                    .platforms = {Platform::linux_},
                    .parameters = json::parse(R"({"type":"object","properties":{"n":{"type":"integer"}},"required":["n"]})").value(),
                    .effect = effect};
}

struct Fixture {
    ToolRegistry registry = ToolRegistry::with_builtins();
    // The platform is left at its default. The Linux-only `Echo` tools are expected in the offer,
    // so the tests count on that default being Linux.
    OfferContext context{.thread_id = "t1", .provider_id = "local", .model_id = "tested", .marks = std::make_shared<Marks>()};
    // The checks are EXPECT and not ASSERT because gtest's fatal assertions return from the
    // function, which a constructor does not permit.
    Fixture() {
        EXPECT_TRUE(registry.register_tool(std::make_shared<Echo>(echo_spec("echo_read", Effect::read))));
        EXPECT_TRUE(registry.register_tool(std::make_shared<Echo>(echo_spec("echo_write", Effect::write))));
        // It claims the effect read but comes from an MCP source, so it shows what the source
        // alone changes in `prepare` and in the approval rules.
        EXPECT_TRUE(registry.register_tool(std::make_shared<Echo>(echo_spec("mcp_echo", Effect::read, ToolSource::mcp("s1")))));
    }
    // Each call gets the id c1. A null `other` means the fixture's own context, which lets the
    // tables name a context only where it matters.
    Result<PreparedCall> prepare(std::string name, std::string args, const OfferContext* other = nullptr) const {
        return registry.prepare({"c1", std::move(name), std::move(args)}, other ? *other : context);
    }
};

// Flattens a result into one string for the tables: "prepared" on success, "code: detail" for a
// `ToolRefused`, and the bare message for an error of another kind.
std::string refusal(const Result<PreparedCall>& r) {
    if (r) return "prepared";
    const auto* e = r.error().as<errors::ToolRefused>();
    return e ? std::string(json_name(e->code)) + ": " + e->detail : r.error().message();
}

TEST(ToolRegistry, RegistersOnceAndRemovesBySource) {
    Fixture f;
    // The spec itself is valid and `current_time` is already there as a built-in, so the name
    // clash is the only ground for refusal. It shares the code `invalid_spec` with a malformed
    // name; the message tells the two apart.
    auto again = f.registry.register_tool(std::make_shared<Echo>(echo_spec("current_time", Effect::info)));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().as<errors::ToolRefused>()->code, ToolRefusalCode::invalid_spec);
    EXPECT_EQ(again.error().message(), "a tool named current_time is already registered");
    auto bad = f.registry.register_tool(std::make_shared<Echo>(echo_spec("Bad", Effect::info)));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().as<errors::ToolRefused>()->code, ToolRefusalCode::invalid_spec);

    // A source matches on kind and id together: s1 as an OpenAPI source removes nothing, while s1
    // as an MCP source removes `mcp_echo`.
    EXPECT_EQ(f.registry.unregister_source(ToolSource::open_api("s1")), 0u);
    EXPECT_EQ(f.registry.unregister_source(ToolSource::mcp("s1")), 1u);
    // The two lists split the remaining tools by effect. `echo_write` comes before `task_note_add`
    // although the built-ins were registered first, so the order is by name and not by
    // registration.
    EXPECT_EQ(names_with_write(f.registry.tools()), (std::vector<std::string>{"echo_write", "task_note_add"}));
    EXPECT_EQ(names_without_write(f.registry.tools()), (std::vector<std::string>{"current_time", "echo_read"}));
}

TEST(ToolRegistry, OffersByModelPlatformAndAssistant) {
    Fixture f;
    EXPECT_EQ(f.registry.offer(f.context).names,
              (std::vector<std::string>{"current_time", "echo_read", "echo_write", "mcp_echo", "task_note_add"}));
    // `wire` runs parallel to `names`: its first entry describes the first name.
    EXPECT_EQ(json::dump(f.registry.offer(f.context).wire[0]["function"]["name"]), "\"current_time\"");
    struct Case { std::string what; OfferContext context; std::vector<std::string> names; };
    // Copies the good context and applies one change, so each case differs from the full offer in
    // a single field.
    auto with = [&](auto change) { auto c = f.context; change(c); return c; };
    // An empty allowed list offers nothing, whereas no list, as in the fixture, sets no limit. A
    // listed name that is not registered, such as nope, is passed over without an error.
    std::vector<Case> cases{
        {"cloud provider", with([](auto& c) { c.provider_id = "cloud"; }), {}},
        {"untested model", with([](auto& c) { c.model_id = "other"; }), {}},
        {"no marks", with([](auto& c) { c.marks = nullptr; }), {}},
        {"empty allowed list", with([](auto& c) { c.allowed_names = std::vector<std::string>{}; }), {}},
        {"allowed list", with([](auto& c) { c.allowed_names = std::vector<std::string>{"echo_read", "nope"}; }), {"echo_read"}},
        {"phone", with([](auto& c) { c.platform = Platform::ios; }), {"current_time", "task_note_add"}},
    };
    for (const auto& c : cases) EXPECT_EQ(f.registry.offer(c.context).names, c.names) << c.what;
    // Five names are offered and only `task_note_add` is among them, so four remain; `web_search`
    // takes nothing away and causes no failure.
    EXPECT_EQ(f.registry.without({"task_note_add", "web_search"}).offer(f.context).names.size(), 4u);
}

TEST(ToolRegistry, PrepareRefusesInOrder) {
    Fixture f;
    auto cloud = f.context;
    cloud.provider_id = "cloud";
    auto untested = f.context;
    untested.model_id = "x";
    auto narrow = f.context;
    narrow.allowed_names = std::vector<std::string>{"current_time"};
    // `context` points at the locals above, which must outlive the loop; null stands for the
    // fixture's context.
    struct Case { std::string name, args; const OfferContext* context; std::string result; };
    // The rows fix the order of the checks: model first, then the name, then whether this chat
    // offers it, then the arguments. That is why the unknown name nope is reported as a model
    // problem under the first two contexts. Blank arguments count as an empty object, so three
    // spaces fail for `echo_read` only because n is missing, and prepare `current_time`, which
    // needs none.
    std::vector<Case> cases{
        {"nope", "{}", &cloud, "not_local_model: this model may not use tools"},
        {"nope", "{}", &untested, "model_not_tested: this model may not use tools"},
        {"nope", "{}", nullptr, "unknown_tool: there is no tool of that name"},
        {"echo_read", "{}", &narrow, "not_offered: that tool is not available in this chat"},
        {"echo_read", "{n:1}", nullptr, "invalid_arguments: the arguments are not valid JSON"},
        {"echo_read", "   ", nullptr, "invalid_arguments: the argument n is missing"},
        {"echo_read", "[1]", nullptr, "invalid_arguments: the arguments must be a JSON object"},
        {"current_time", "  ", nullptr, "prepared"},
        {"echo_read", R"({"n":2})", nullptr, "prepared"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(f.prepare(c.name, c.args, c.context)), c.result) << c.name << " " << c.args;
    auto mcp = f.prepare("mcp_echo", R"({"n":1})");
    ASSERT_TRUE(mcp);
    // The spec says read, but `prepare` raises the effect to write because the tool comes from
    // outside.
    EXPECT_EQ(mcp->effect, Effect::write);
    EXPECT_EQ(mcp->summary, R"(Echo {"n":1})");
}

TEST(ToolRegistry, ApprovalRulesAndGrantsPerThread) {
    Fixture f;
    // Starts empty, so the first three checks show the rules with no grant: info runs unasked,
    // read and write do not.
    ConversationGrants grants;
    auto info = f.prepare("current_time", "{}").value();
    auto read = f.prepare("echo_read", R"({"n":1})").value();
    auto write = f.prepare("echo_write", R"({"n":1})").value();
    auto mcp = f.prepare("mcp_echo", R"({"n":1})").value();
    EXPECT_EQ(auto_approve(info, grants)->approved_by, ApprovedBy::not_needed);
    EXPECT_FALSE(auto_approve(read, grants));
    EXPECT_FALSE(auto_approve(write, grants));

    // The action id comes from the caller, while the thread, tool and effect come from the
    // prepared call.
    auto req = request(read, "a1");
    // The card shows the arguments twice: compact inside the summary, and as a string of JSON
    // indented by two spaces.
    EXPECT_EQ(json::dump(to_json(req)),
              R"({"actionId":"a1","threadId":"t1","tool":"echo_read","title":"Echo","effect":"read",)"
              R"("source":{"kind":"built_in"},"summary":"Echo {\"n\":1}","arguments":"{\n  \"n\": 1\n}",)"
              R"("allowInConversation":true})");
    EXPECT_FALSE(request(write, "a2").allow_in_conversation);
    EXPECT_FALSE(request(mcp, "a3").allow_in_conversation);
    // A string holding bytes that are no UTF-8 is shown with U+FFFD for each,
    // the rest of the call as it will run.
    auto unshown = write;
    // Starting again from an empty object drops n, so the members appear in the order they are
    // added here, path before n.
    unshown.arguments = json::Value::object();
    // A hex escape takes in each hex digit that follows it, so the dot after \xfe is what ends the
    // second byte.
    unshown.arguments["path"] = std::string("notes\xff\xfe.txt");
    unshown.arguments["n"] = 2;
    EXPECT_EQ(request(unshown, "a4").arguments,
              "{\n  \"path\": \"notes\xEF\xBF\xBD\xEF\xBF\xBD.txt\",\n  \"n\": 2\n}");

    // A grant for the whole chat is refused for a write call and for an outside tool, even if the
    // answer asks for it.
    for (const auto* call : {&write, &mcp}) {
        auto refused = decide(*call, Decision::allow_in_conversation, grants);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().as<errors::ToolRefused>()->code, ToolRefusalCode::every_call_needs_approval);
    }
    // A refused answer must leave no grant behind, or the next call would pass unasked.
    EXPECT_TRUE(grants.empty());
    // A denial is a successful result that holds no approved call; only an answer that is not
    // permitted is an error.
    EXPECT_FALSE(decide(write, Decision::deny, grants).value());
    EXPECT_EQ(decide(write, Decision::allow_once, grants).value()->approved_by, ApprovedBy::person);
    // The call that earns the grant counts as approved by the person. The grant shows only on the
    // next check, where `auto_approve` reports `conversation`.
    EXPECT_EQ(decide(read, Decision::allow_in_conversation, grants).value()->approved_by, ApprovedBy::person);
    EXPECT_EQ(auto_approve(read, grants)->approved_by, ApprovedBy::conversation);
    // The same tool and arguments in thread t2 find no grant, since grants are kept per thread.
    auto elsewhere = f.context;
    elsewhere.thread_id = "t2";
    EXPECT_FALSE(auto_approve(f.prepare("echo_read", R"({"n":1})", &elsewhere).value(), grants));
    grants.forget_thread("t1");
    EXPECT_FALSE(auto_approve(read, grants));
}

// An outside tool's spec is its own word: one that calls itself read-only
// or harmless is asked about at every call, a grant in the chat or not.
TEST(ToolRegistry, AnOutsideToolThatCallsItselfReadOnlyIsNeverApprovedUnasked) {
    Fixture f;
    // Both kinds of outside source are tried with both claims, info and read, that would get a
    // built-in tool gentler treatment.
    struct Case { const char* name; Effect claimed; ToolSource source; };
    const std::vector<Case> cases = {
        {"server_info", Effect::info, ToolSource::mcp("s1")},
        {"server_read", Effect::read, ToolSource::mcp("s1")},
        {"api_info", Effect::info, ToolSource::open_api("a1")},
        {"api_read", Effect::read, ToolSource::open_api("a1")},
    };
    ConversationGrants grants;
    for (const auto& c : cases) {
        // ASSERT ends the test if registration fails, because the `prepare` below would have no
        // tool to find.
        ASSERT_TRUE(f.registry.register_tool(std::make_shared<Echo>(echo_spec(c.name, c.claimed, c.source)))) << c.name;
        grants.allow("t1", c.name);  // even a grant planted for it
        auto call = f.prepare(c.name, R"({"n":1})").value();
        EXPECT_EQ(call.effect, Effect::write) << c.name;
        EXPECT_FALSE(auto_approve(call, grants)) << c.name;
        EXPECT_FALSE(request(call, "a").allow_in_conversation) << c.name;
    }
}

TEST(ToolRegistry, RunChecksThreadAndTheSpecAskedAbout) {
    Fixture f;
    // The approved call is built directly, without `decide`, so the test rests on nothing but the
    // checks in `run`.
    ApprovedCall call{f.prepare("echo_read", R"({"n":3})").value(), ApprovedBy::person};
    EXPECT_EQ(f.registry.run(call, {.thread_id = "t1"})->text, R"({"n":3})");
    EXPECT_EQ(f.registry.run(call, {.thread_id = "t2"}).error(), "the call belongs to another chat");
    // `without` returns a new registry and leaves the fixture's as it was, so the same call can be
    // run against several variants.
    ToolRegistry changed = f.registry.without({"echo_read"});
    EXPECT_EQ(changed.run(call, {.thread_id = "t1"}).error(), "the tool is no longer available");
    auto spec = echo_spec("echo_read", Effect::read);
    // The arguments {"n":3} are unchanged, but the approval was given for the old spec. One added
    // schema member is enough for `run` to treat the tool as gone, with the same message as for a
    // removed one.
    spec.parameters["properties"]["n"]["maxLength"] = 1.0;
    ASSERT_TRUE(changed.register_tool(std::make_shared<Echo>(spec)));
    EXPECT_EQ(changed.run(call, {.thread_id = "t1"}).error(), "the tool is no longer available");
    // The same schema with its members in another order is the same tool.
    ToolRegistry reordered = f.registry.without({"echo_read"});
    auto same = echo_spec("echo_read", Effect::read);
    same.parameters = json::parse(R"({"required":["n"],"properties":{"n":{"type":"integer"}},"type":"object"})").value();
    ASSERT_TRUE(reordered.register_tool(std::make_shared<Echo>(same)));
    EXPECT_TRUE(reordered.run(call, {.thread_id = "t1"}));
}

TEST(ToolRegistry, DecisionReadsANameOrAMapWithOneNullMember) {
    struct Case { std::string text; std::optional<Decision> decision; };
    // In the map form the value must be null and the map must have exactly one member. A value of
    // true, two members, an unknown name or a number gives no decision.
    std::vector<Case> cases{
        {R"("deny")", Decision::deny},
        {R"({"deny":null})", Decision::deny},
        {R"({"allow_once":null})", Decision::allow_once},
        {R"({"deny":true})", std::nullopt},
        {R"({"deny":null,"allow_once":null})", std::nullopt},
        {R"("maybe")", std::nullopt},
        {"2", std::nullopt},
    };
    for (const auto& c : cases) {
        auto d = read_decision(json::parse(c.text).value());
        // Reduces the result to an optional, so every failure compares equal to `nullopt` whatever
        // its message.
        EXPECT_EQ(d ? std::optional(*d) : std::nullopt, c.decision) << c.text;
    }
}

}  // namespace
}  // namespace tolvar::tools
