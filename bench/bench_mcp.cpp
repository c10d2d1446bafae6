// One tools/call on the loopback TLS fake: through the MCP client and the
// gated transport (consent decided by a remembered mode, a ledger row written
// and closed, the arguments masked) against the same POST by plain libcurl
// on one kept connection, in the same run. Compare the two medians (goal:
// ratio at most 1.5).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "goal.h"
#include "db/chat_db.h"
#include "egress/direct.h"
#include "egress/gated.h"
#include "network/service.h"
#include "run_then.h"
#include "support/fake_hub.h"
#include "support/migrated_store.h"
#include "support/temp_dir.h"
#include "tools/mcp/client.h"

namespace {

using namespace tolvar;

constexpr std::string_view url = "https://tools.example.com/mcp";
const std::string answer =
    R"({"id":100,"jsonrpc":"2.0","result":{"content":[{"text":"sunny, 21 degrees","type":"text"}],"isError":false}})";

// Members are destroyed in reverse order, so the transport and the service drop their references
// before the directory goes.
struct Setup {
    testing::FakeHub& hub = testing::shared_fake_hub();
    testing::TempDir dir;
    std::shared_ptr<network::NetworkService> service;
    std::shared_ptr<egress::GatedTransport> gated;
    Setup() {
        // The fake gives this one reply to every request, whatever its path or method, so no
        // handshake is played out and the session below is written by hand.
        hub.set_handler([](const testing::HubRequest&) { return testing::json_reply(answer); });
        service = network::NetworkService::create(
            std::make_shared<db::ChatDb>(testing::open_migrated_store(dir.path() / "tolvar.sqlite3")));
        (void)service->ledger()->set_prefs({.consent_mode = network::ConsentMode::never_ask});
        gated = std::make_shared<egress::GatedTransport>(std::make_shared<egress::DirectTransport>(), service->gate(),
                                                         egress::system_lookup);
    }
};

// Built on the first call and shared by both benchmarks. Each calls it before reading its clock,
// so opening the store stays out of the timings.
Setup& setup() {
    static Setup s;
    return s;
}

using Clock = std::chrono::steady_clock;
constexpr int repetitions = 9;

// Seconds per call of each of the runner's calls of a side; the last ones
// are its repetitions (the first finds the iteration count).
std::vector<double> client_seconds, curl_seconds;

double per_call(Clock::time_point start, const benchmark::State& state) {
    return std::chrono::duration<double>(Clock::now() - start).count() / double(state.iterations());
}

// Takes a copy, since the cut relies on run order and must come before the sort. With 12 entries
// and n = 9 the first 3 are dropped and the fifth smallest of the rest is returned. The vector
// must not be empty.
double median_of_last(std::vector<double> v, std::size_t n) {
    v.erase(v.begin(), v.end() - std::ptrdiff_t(std::min(n, v.size())));
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

const json::Value arguments{{"city", "Lisbon"}};
// The curl side repeats this version and session id as literal headers, so change them together.
const tools::mcp::McpSession session{"2025-11-25", "s-1"};

void mcp_client_tool_call(benchmark::State& state) {
    auto& s = setup();
    tools::mcp::McpClient client(s.gated);
    const tools::mcp::McpTarget target{"Weather", std::string(url), "token"};
    const auto start = Clock::now();
    for (auto _ : state) {
        auto got = client.call_tool(target, session, "forecast", arguments, true);
        if (!got || got->text != "sunny, 21 degrees") state.SkipWithError("tool call failed");
    }
    client_seconds.push_back(per_call(start, state));
}

// libcurl may deliver one reply in several pieces, so this appends. Returning anything but the
// full byte count would make the transfer fail.
std::size_t keep(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

void libcurl_same_post(benchmark::State& state) {
    auto& s = setup();
    // Serialised once before the clock starts. The string must outlive the loop, because
    // CURLOPT_POSTFIELDS keeps the pointer and does not copy the text.
    const std::string body = json::dump(json::sorted_members(
        json::Value{{"id", 100}, {"jsonrpc", "2.0"}, {"method", "tools/call"},
                    {"params", {{"arguments", arguments}, {"name", "forecast"}}}}));
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    for (const char* h : {"content-type: application/json", "accept: application/json, text/event-stream",
                          "authorization: Bearer token", "mcp-session-id: s-1", "mcp-protocol-version: 2025-11-25"})
        headers = curl_slist_append(headers, h);
    curl_slist* connect_to = curl_slist_append(nullptr, (":443:" + s.hub.address()).c_str());
    std::string got;
    curl_easy_setopt(curl, CURLOPT_URL, std::string(url).c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
    curl_easy_setopt(curl, CURLOPT_CAINFO, s.hub.ca_file().c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got);
    const auto start = Clock::now();
    // Reusing one handle keeps the connection open, so the handshake falls in the first iteration
    // and is spread over the rest.
    for (auto _ : state) {
        // The callback only appends, so without this the second reply would follow the first and
        // the comparison would fail.
        got.clear();
        if (curl_easy_perform(curl) != CURLE_OK || got != answer) state.SkipWithError("curl failed");
    }
    curl_seconds.push_back(per_call(start, state));
    // libcurl holds only pointers to these lists, so they are freed after the last transfer.
    curl_slist_free_all(headers);
    curl_slist_free_all(connect_to);
    curl_easy_cleanup(curl);
}

BENCHMARK(libcurl_same_post)->Unit(benchmark::kMicrosecond)->Repetitions(repetitions)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(mcp_client_tool_call)->Unit(benchmark::kMicrosecond)->Repetitions(repetitions)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return tolvar::bench::run_then(argc, argv, [] {
        // A benchmark filter can leave one side without a run. The check then skips the ratio and
        // keeps median_of_last from indexing an empty vector.
        if (!client_seconds.empty() && !curl_seconds.empty())
            tolvar::bench::goal(fmt::format("tools/call through the client ÷ plain libcurl, medians of {}", repetitions),
                                median_of_last(client_seconds, repetitions) / median_of_last(curl_seconds, repetitions),
                                tolvar::bench::Aim::at_most, 1.5);
    });
}
