// tolvar-core hub: the model hub client of a data folder from a shell, sent
// through the same gated transport as the app's (consent, ledger rows); the
// consent questions are answered with --answer (deny when it is not given).
#include <iostream>

#include "command.h"
#include "egress/direct.h"
#include "egress/gated.h"
#include "models/hub_client.h"
#include "network/service.h"
#include "settings/view.h"
#include "store_for_tool.h"

namespace tolvar::tool {

namespace {

using network::ConsentDecision;

// Answers every question the broker shows with one decision. It holds the
// broker weakly: the broker holds its listeners.
class Answerer final : public network::ConsentListener {
public:
    Answerer(std::weak_ptr<network::ConsentBroker> broker, ConsentDecision decision)
        : broker_(std::move(broker)), decision_(decision) {}
    bool send(network::ConsentRequest request) override {
        std::cerr << "tolvar-core hub: asked about " << request.host << ", answered " << network::name(decision_)
                  << "\n";
        if (auto broker = broker_.lock()) (void)broker->answer(request.request_id, decision_, std::nullopt);
        return true;
    }

private:
    std::weak_ptr<network::ConsentBroker> broker_;
    ConsentDecision decision_;
};

Result<json::Value> run(const std::string& what, const std::string& dir, const std::vector<std::string>& words,
                        ConsentDecision decision) {
    auto db = TRY(open_shared_store(dir));
    (void)db->with_conn([](db::Connection& conn) { return settings::load_send_unmasked(conn); });
    auto service = network::NetworkService::create(db);
    service->broker()->subscribe(std::make_shared<Answerer>(service->broker(), decision));
    auto transport = std::make_shared<egress::GatedTransport>(std::make_shared<egress::DirectTransport>(),
                                                              service->gate(), egress::system_lookup);
    models::HubClient client(transport);
    if (what == "search") {
        std::string text;
        for (const auto& w : words) text += (text.empty() ? "" : " ") + w;
        return models::to_json(TRY(client.search_with_text(text)));
    }
    if (what == "repo") {
        auto files = TRY(client.repo(words.empty() ? std::string() : words.front()));
        json::Value out = json::Value::array();
        for (const auto& file : files.files) out.push_back(models::to_json(file));
        return out;
    }
    json::Value out = json::Value::array();
    for (const auto& row : TRY(client.sync_catalogue())) out.push_back(models::to_json(row));
    return out;
}

const ToolCommand hub_command{
    "hub", "search DIR WORDS… | repo DIR OWNER/NAME | sync DIR, each [--answer allow_once|always|deny]",
    [](const Args& args) {
        if (args.size() < 2) return usage_error("hub");
        const std::string& what = args[0];
        if (what != "search" && what != "repo" && what != "sync") return usage_error("hub");
        ConsentDecision decision = ConsentDecision::deny;
        std::vector<std::string> words;
        for (std::size_t i = 2; i < args.size(); ++i) {
            if (args[i] == "--answer" && i + 1 < args.size()) {
                auto parsed = network::decision_from_json(json::Value(args[++i]));
                if (!parsed || *parsed == ConsentDecision::edit) return usage_error("hub");
                decision = *parsed;
            } else {
                words.push_back(args[i]);
            }
        }
        if ((what == "search" && words.empty()) || (what == "repo" && words.size() != 1) || (what == "sync" && !words.empty()))
            return usage_error("hub");
        auto out = run(what, args[1], words, decision);
        if (!out) return print_error(out.error());
        print(*out);
        return 0;
    }};

}  // namespace

}  // namespace tolvar::tool
