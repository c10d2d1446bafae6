#include "chat/cloud.h"

#include <array>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tolvar::chat::cloud {

std::pair<std::string, std::string_view> failure_of(providers::ProviderError error, std::string_view label) {
    using PE = providers::ProviderError;
    using Pair = std::pair<std::string, std::string_view>;
    struct Visitor {
        std::string_view label;
        Pair operator()(const PE::Unavailable& e) const {
            std::string_view detail = e.detail;
            while (detail.ends_with('.')) detail.remove_suffix(1);
            return {fmt::format("{} cannot take this request: {}.", label, detail), "cloud_unavailable"};
        }
        Pair operator()(PE::Busy) const {
            return {"Another answer is being written. Try again shortly.", "cloud_unavailable"};
        }
        Pair operator()(const PE::Http& e) const {
            if (e.status == 404)
                return {fmt::format("{} does not know that model or address (HTTP 404). Choose another model.", label),
                        "not_found"};
            if (e.status < 500)
                return {fmt::format("{} refused the request (HTTP {}).", label, e.status), "request_refused"};
            return {fmt::format("{} had a problem on its side (HTTP {}). Try again later.", label, e.status),
                    "server_error"};
        }
        Pair operator()(const PE::Connection&) const {
            return {fmt::format("The connection to {} stopped before the reply was complete.", label), "timeout"};
        }
        Pair operator()(const PE::Protocol&) const {
            return {fmt::format("{} sent a reply Tolvar could not read.", label), "server_error"};
        }
        Pair operator()(const PE::UnknownModel&) const {
            return {fmt::format("{} does not offer that model any more. Choose another model.", label),
                    "cloud_unavailable"};
        }
        Pair operator()(const PE::Unreachable&) const {
            return {fmt::format("{} could not be reached. Check your connection.", label), "offline"};
        }
        Pair operator()(PE::KeyRejected) const {
            return {fmt::format("{} did not accept your key. Nothing more is sent to it until you save a key again "
                                "in Settings.",
                                label),
                    "key_rejected"};
        }
        Pair operator()(const PE::RateLimited& e) const {
            if (e.retry_after_s)
                return {fmt::format("{} says there are too many requests. It asks you to wait {} seconds.", label,
                                    *e.retry_after_s),
                        "rate_limited"};
            return {fmt::format("{} says there are too many requests. Try again in a moment.", label), "rate_limited"};
        }
        Pair operator()(PE::NothingSent e) const {
            using R = providers::SendRefusal;
            switch (e.refusal) {
                case R::Blocked: return {"All connections are blocked in Settings, so nothing was sent.", "network_blocked"};
                case R::Declined:
                    return {fmt::format("You said no to sending this conversation to {}. Nothing was sent.", label),
                            "consent_denied"};
                case R::NoAnswer:
                    return {fmt::format("Nobody answered the question about {} in time, so nothing was sent.", label),
                            "consent_expired"};
                case R::LedgerUnwritable:
                    return {"Tolvar could not record this send on the Network page, so it was not made.",
                            "network_ledger_unwritable"};
                case R::BadAddress: break;
            }
            return {fmt::format("The address saved for {} is not one Tolvar may send to.", label), "cloud_unavailable"};
        }
    };
    return std::visit(Visitor{label}, error.value());
}

std::string reason_clause(std::string_view kind, std::string_view label) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> clauses{{
        {"offline", "{} could not be reached"},
        {"timeout", "the connection to {} stopped"},
        {"not_found", "{} did not know that model"},
        {"empty_reply", "{} sent no words back"},
        {"key_rejected", "{} did not accept the key"},
        {"rate_limited", "{} was getting too many requests"},
        {"server_error", "{} had a problem on its side"},
        {"request_refused", "{} refused the request"},
        {"conversation_too_long", "the conversation was too long to send to {}"},
        {"consent_denied", "you said no to sending it"},
        {"consent_expired", "nobody answered the question about sending it"},
        {"network_blocked", "connections are blocked in Settings"},
        {"network_ledger_unwritable", "the send could not be recorded"},
    }};
    for (const auto& [known, clause] : clauses)
        if (known == kind) return fmt::format(fmt::runtime(clause), label);
    return fmt::format("{} could not be used", label);
}

std::string file_not_sent(std::string_view label, const std::vector<std::string>& names) {
    if (names.size() == 1)
        return fmt::format("This file ({}) is not sent to {}. It stays on this device; use a local model to work with it.",
                           names.front(), label);
    return fmt::format(
        "These files ({}) are not sent to {}. They stay on this device; use a local model to work with them.",
        fmt::join(names, ", "), label);
}

}  // namespace tolvar::chat::cloud
