#include "network/gate.h"

#include "network/consent_prefs.h"

#include "web_search/mask.h"
#include "web_search/target.h"

namespace tolvar::network {

namespace {

std::unexpected<Refusal> refuse(RefusalKind kind, ConsentReason reason) { return std::unexpected(Refusal{kind, reason}); }
std::unexpected<Refusal> unwritable() { return refuse(RefusalKind::ledger_unwritable, ConsentReason::blocked); }

Admitted admitted(ConsentReason reason, NetOutcome outcome, const std::optional<std::string>& text) {
    return Admitted{std::string(as_str(reason)), text, outcome};
}

// Ends with ".{domain}" and has at least one character before that dot.
bool strict_subdomain(std::string_view host, std::string_view domain) {
    return host.size() > domain.size() + 1 && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

ConsentQuestion question_of(const GateRequest& request, std::string host, std::string words, bool masked) {
    ConsentQuestion question;
    question.host = std::move(host);
    question.purpose = request.purpose;
    question.exact_text = std::move(words);
    question.thread_id = request.thread_id;
    question.editable = request.editable;
    question.masked = masked;
    return question;
}

ConsentMode mode_of(const NetworkPrefs& prefs, NetPurpose purpose) {
    auto it = prefs.per_purpose.find(purpose);
    return it != prefs.per_purpose.end() ? it->second : prefs.consent_mode;
}

}  // namespace

bool allow_listed(std::string_view host, NetPurpose purpose, const DeploymentHosts& hosts) {
    switch (purpose) {
        case NetPurpose::model_download:
            return host == hosts.download_server || host == hosts.model_hub_domain ||
                   strict_subdomain(host, hosts.model_hub_domain) || strict_subdomain(host, hosts.model_hub_short_domain);
        case NetPurpose::update_check: return host == hosts.download_server;
        case NetPurpose::support_ticket: return host == hosts.support_server;
        case NetPurpose::crash_report: return host == hosts.crash_report_server;
        default: return false;
    }
}

ConsentGate::ConsentGate(SharedLedgerStore ledger, std::shared_ptr<ConsentAsker> asker)
    : ledger_(std::move(ledger)), asker_(std::move(asker)) {}

std::expected<void, Refusal> ConsentGate::ask_for_add(const GateRequest& request) {
    auto prefs = ledger_->prefs();
    if (!prefs) return unwritable();
    if (prefs->block_all) return refuse(RefusalKind::blocked, ConsentReason::blocked);
    auto local_only = ledger_->local_only();
    if (!local_only) return unwritable();
    if (*local_only && (never_silent(request.purpose) || request.purpose == NetPurpose::webhook))
        return refuse(RefusalKind::blocked, ConsentReason::blocked);

    ConsentMode mode = mode_of(*prefs, request.purpose);
    bool check_grant = false;
    if (never_silent(request.purpose)) {
        check_grant = mode != ConsentMode::always_ask;
    } else {
        if (mode == ConsentMode::never_ask) return {};
        check_grant = mode == ConsentMode::ask_once;
    }
    if (check_grant) {
        auto granted = ledger_->has_grant(request.host, request.purpose);
        if (!granted) return unwritable();
        if (*granted) return {};
    }

    ConsentQuestion question = question_of(request, request.host, request.text.value_or(""), false);
    std::optional<ConsentAnswer> answer;
    for (int call = 0; call < most_asks && !answer; ++call) answer = asker_->ask(question, [](const ConsentAnswer&) {});
    if (!answer) return refuse(RefusalKind::declined, ConsentReason::person_declined);

    switch (answer->decision) {
        case ConsentDecision::deny:
            if (answer->expired) return refuse(RefusalKind::expired, ConsentReason::no_answer);
            return refuse(RefusalKind::declined, ConsentReason::person_declined);
        case ConsentDecision::always:
            // Only "always" is a standing permission; "allow once" admits
            // this addition and leaves later connections to be asked about.
            if (!ledger_->add_grant(request.host, request.purpose)) return unwritable();
            return {};
        case ConsentDecision::allow_once:
        case ConsentDecision::edit: return {};
    }
    return refuse(RefusalKind::declined, ConsentReason::person_declined);
}

std::expected<EditedText, ConsentReason> apply_edit(LedgerStore& ledger, NetPurpose purpose, std::string_view text,
                                                    std::string_view host) {
    auto unmasked = ledger.web_search_unmasked();
    if (!unmasked) return std::unexpected(ConsentReason::blocked);
    const bool masking = !*unmasked;
    switch (purpose) {
        case NetPurpose::web_search: {
            if (!masking) return EditedText{std::string(text), false, std::string(host)};
            auto masked = web_search::mask::mask_text(text, false);
            if (masked.nothing_left()) return std::unexpected(ConsentReason::nothing_left_to_search);
            return EditedText{masked.text, masked.replaced > 0, std::string(host)};
        }
        case NetPurpose::page_fetch: {
            std::string address(text);
            bool replaced = false;
            if (masking) {
                auto masked = web_search::mask::mask_url(text);
                address = masked.text;
                replaced = masked.replaced > 0;
            }
            auto target = web_search::target::page_target(address);
            if (!target) return std::unexpected(target.error().reason);
            return EditedText{address, replaced, target->host};
        }
        case NetPurpose::internet_search:
            // Asked about again as written; the transport masks what is admitted.
            return EditedText{std::string(text), false, std::string(host)};
        default: return std::unexpected(ConsentReason::person_declined);
    }
}

Admission ConsentGate::admit(const GateRequest& request, bool may_remember, bool use_allow_list, bool masked) {
    auto prefs = ledger_->prefs();
    if (!prefs) return unwritable();
    if (prefs->block_all) return refuse(RefusalKind::blocked, ConsentReason::blocked);
    auto local_only = ledger_->local_only();
    if (!local_only) return unwritable();
    const NetPurpose purpose = request.purpose;
    if (*local_only) {
        switch (purpose) {
            case NetPurpose::openapi_call: return refuse(RefusalKind::blocked, ConsentReason::local_only_api);
            case NetPurpose::code_call: return refuse(RefusalKind::blocked, ConsentReason::local_only_code);
            case NetPurpose::cloud_provider:
            case NetPurpose::web_search:
            case NetPurpose::page_fetch:
            case NetPurpose::webhook: return refuse(RefusalKind::blocked, ConsentReason::blocked);
            default: break;
        }
    }
    if (purpose == NetPurpose::connections || purpose == NetPurpose::schedules) {
        auto again = ledger_->local_only();
        if (!again) return unwritable();
        return refuse(RefusalKind::blocked, *again ? ConsentReason::blocked : ConsentReason::not_available_yet);
    }
    if (purpose == NetPurpose::update_check && request.host != build_hosts.download_server)
        return refuse(RefusalKind::host_not_allowed, ConsentReason::blocked);
    if (purpose == NetPurpose::crash_report && request.host != build_hosts.crash_report_server)
        return refuse(RefusalKind::host_not_allowed, ConsentReason::blocked);
    if (use_allow_list && allow_listed(request.host, purpose))
        return Admitted{request.note, request.text, NetOutcome::allowed};
    const ConsentMode mode = effective_mode(*prefs, purpose);
    if (mode == ConsentMode::never_ask) return admitted(ConsentReason::no_ask_mode, NetOutcome::allowed, request.text);

    std::string words = request.text.value_or("");
    std::string host = request.host;
    bool shown_masked = masked;
    for (int pass = 0; pass < most_asks; ++pass) {
        ConsentQuestion question = question_of(request, host, words, shown_masked);
        if (mode == ConsentMode::ask_once && may_remember) {
            auto granted = ledger_->has_grant(host, purpose);
            if (!granted) return unwritable();
            if (*granted) return admitted(ConsentReason::remembered_permission, NetOutcome::asked_and_confirmed, words);
        }
        bool grant_failed = false;
        auto answer = asker_->ask(question, [&](const ConsentAnswer& a) {
            if (!may_remember || a.decision != ConsentDecision::always) return;
            if (!ledger_->add_grant(request.host, request.purpose)) grant_failed = true;
        });
        if (!answer) continue;
        if (grant_failed) return unwritable();
        switch (answer->decision) {
            case ConsentDecision::allow_once:
            case ConsentDecision::always: {
                ConsentReason note = answer->decision == ConsentDecision::always && may_remember
                                         ? ConsentReason::always_allowed
                                         : ConsentReason::allowed_once;
                return admitted(note, NetOutcome::asked_and_confirmed, answer->text.value_or(words));
            }
            case ConsentDecision::deny:
                if (answer->expired) return refuse(RefusalKind::expired, ConsentReason::no_answer);
                return refuse(RefusalKind::declined, ConsentReason::person_declined);
            case ConsentDecision::edit: {
                auto edited = apply_edit(*ledger_, purpose, answer->text.value_or(""), host);
                if (!edited) return refuse(RefusalKind::declined, edited.error());
                words = std::move(edited->text);
                host = std::move(edited->host);
                shown_masked = edited->masked;
                break;
            }
        }
    }
    return refuse(RefusalKind::declined, ConsentReason::person_declined);
}

Admission ConsentGate::admit_continuing(const GateRequest& request) {
    // The row of this connection must be writable before it is admitted.
    if (!ledger_->writable()) return unwritable();
    auto prefs = ledger_->prefs();
    if (!prefs) return unwritable();
    if (prefs->block_all) return refuse(RefusalKind::blocked, ConsentReason::blocked);

    if (request.purpose == NetPurpose::connections || request.purpose == NetPurpose::schedules) {
        auto local_only = ledger_->local_only();
        if (!local_only) return unwritable();
        return refuse(RefusalKind::blocked, *local_only ? ConsentReason::blocked : ConsentReason::not_available_yet);
    }
    if (request.purpose == NetPurpose::update_check && request.host != build_hosts.download_server)
        return refuse(RefusalKind::host_not_allowed, ConsentReason::blocked);
    if (request.purpose == NetPurpose::crash_report && request.host != build_hosts.crash_report_server)
        return refuse(RefusalKind::host_not_allowed, ConsentReason::blocked);

    ConsentMode mode = mode_of(*prefs, request.purpose);
    if (mode == ConsentMode::always_ask)
        return admitted(ConsentReason::allowed_once, NetOutcome::asked_and_confirmed, request.text);
    if (mode == ConsentMode::never_ask && !never_silent(request.purpose))
        return admitted(ConsentReason::no_ask_mode, NetOutcome::allowed, request.text);

    auto granted = ledger_->has_grant(request.host, request.purpose);
    if (!granted) return unwritable();
    if (*granted) return admitted(ConsentReason::remembered_permission, NetOutcome::allowed, request.text);
    return admitted(ConsentReason::allowed_once, NetOutcome::asked_and_confirmed, request.text);
}

Admission ConsentGate::admit_device(ConsentReason note) {
    if (!ledger_->writable()) return unwritable();
    auto prefs = ledger_->prefs();
    if (!prefs) return unwritable();
    if (prefs->block_all) return refuse(RefusalKind::blocked, ConsentReason::blocked);
    // Nobody is asked about a paired device's connection: record it as allowed.
    return Admitted{std::string(as_str(note)), std::nullopt, NetOutcome::allowed};
}

}  // namespace tolvar::network
