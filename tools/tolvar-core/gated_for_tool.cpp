/*
 * Builds the transport that the networking subcommands send through and settles its consent
 * questions without a prompt. A caller first takes the decision from its arguments with
 * read_answer_args, then passes it to gated_for_tool, which subscribes an Answerer to the new
 * service's broker before the gated transport exists.
 */
#include "gated_for_tool.h"

#include <iostream>

#include "egress/direct.h"
#include "egress/gated.h"
#include "settings/view.h"

namespace tolvar::tool {

namespace {

using network::ConsentDecision;

// Answers every question the broker shows with one decision. It holds the
// broker weakly: the broker holds its listeners.
class Answerer final : public network::ConsentListener {
public:
    Answerer(std::weak_ptr<network::ConsentBroker> broker, ConsentDecision decision, std::string tool)
        : broker_(std::move(broker)), decision_(decision), tool_(std::move(tool)) {}
    bool send(network::ConsentRequest request) override {
        std::cerr << "tolvar-core " << tool_ << ": asked about " << request.host << ", answered " << network::name(decision_)
                  << "\n";
        // Answers from inside the broker's own notification. If the broker is already gone, lock()
        // gives nothing and the question is dropped.
        if (auto broker = broker_.lock()) (void)broker->answer(request.request_id, decision_, std::nullopt);
        return true;
    }

private:
    std::weak_ptr<network::ConsentBroker> broker_;
    ConsentDecision decision_;
    std::string tool_;
};

}  // namespace

bool read_answer_args(const std::vector<std::string>& args, std::size_t from, ConsentDecision& decision,
                      std::vector<std::string>& words) {
    // Set before parsing, so a caller's uninitialised variable holds deny even when this returns
    // false.
    decision = ConsentDecision::deny;
    for (std::size_t i = from; i < args.size(); ++i) {
        if (args[i] == "--answer" && i + 1 < args.size()) {
            // ++i consumes the value as well: from 2, {"search", DIR, "a", "--answer", "deny",
            // "b"} leaves the words a and b. A repeated --answer overrides the earlier one.
            auto parsed = network::decision_from_json(json::Value(args[++i]));
            if (!parsed || *parsed == ConsentDecision::edit) return false;
            decision = *parsed;
        } else {
            words.push_back(args[i]);
        }
    }
    return true;
}

ToolTransport gated_for_tool(const db::SharedChatDb& db, ConsentDecision decision, std::string_view tool_name) {
    (void)db->with_conn([](db::Connection& conn) { return settings::load_send_unmasked(conn); });
    auto service = network::NetworkService::create(db);
    service->broker()->subscribe(std::make_shared<Answerer>(service->broker(), decision, std::string(tool_name)));
    auto transport = std::make_shared<egress::GatedTransport>(std::make_shared<egress::DirectTransport>(), service->gate(),
                                                              egress::system_lookup);
    // The service goes back with the transport because a caller may need its gate too, as the
    // webhook command does.
    return {service, transport};
}

}  // namespace tolvar::tool
