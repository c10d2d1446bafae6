/*
 * Keeps the stored server list, the tokens, the per-server marks (key rejected, answered) and the
 * registry of live providers in step. Additions and edits end in save, which validates the entry,
 * builds its provider, writes the list and registers the provider last. Tokens are kept in the
 * secret store under a key made from the id, not in the entry. A test sends one request through
 * check_server and turns the outcome into a result and updated marks. Most methods work on the
 * caller's connection, while those given the ChatDb borrow one for each database step.
 */
#include "providers/cloud/manager.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "engine/sse.h"
#include "providers/cloud/entry.h"
#include "providers/cloud/openai.h"
#include "providers/cloud/worker.h"
#include "utf8.h"

namespace tolvar::providers::cloud {
namespace {

using Clock = std::chrono::steady_clock;
using Config = CloudProviderConfig;

constexpr std::string_view no_safe_place = "there is no safe place to keep a token on this device";

CoreError no_such_server() { return CoreError::invalid_setting("id", "no such server"); }

// Folds A-Z alone and leaves the bytes of other characters as they are, so "BOX" equals "box" but
// "É" does not equal "é".
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Milliseconds since the epoch, held within 0 and the largest int64. The range is tested as a
// double before the cast, because casting a value that does not fit is undefined. As a double that
// maximum rounds up to 2^63, hence ">=" and not ">".
std::int64_t now_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    auto ms = std::chrono::duration_cast<std::chrono::duration<double, std::milli>>(since).count();
    if (ms >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(ms);
}

// The pointer refers into the given list, so it must not be used after that list is changed or
// destroyed. Null means that no entry has this id.
const Config* find(const std::vector<Config>& list, std::string_view id) {
    for (const auto& e : list)
        if (e.id == id) return &e;
    return nullptr;
}

}  // namespace

std::string token_key(std::string_view id) { return fmt::format("{}{}", token_key_prefix, id); }

// Reads the fields in a fixed order and returns the first failure. A missing token is allowed and
// stays empty in the result; the other three fields are required. The rules for their contents are
// applied later, by add.
json::Parsed<NewProvider> read_new_provider(const json::Value& value) {
    auto record = json::RecordReader::open(value, "struct NewProvider");
    if (!record) return std::unexpected(record.error());
    auto label = record->required("label", json::read_string);
    if (!label) return std::unexpected(label.error());
    auto token = record->optional("token", json::read_string);
    if (!token) return std::unexpected(token.error());
    auto base = record->required("baseUrl", json::read_string);
    if (!base) return std::unexpected(base.error());
    auto models = record->required("models", json::read_string_list);
    if (!models) return std::unexpected(models.error());
    return NewProvider{std::move(*label), std::move(*token), std::move(*base), std::move(*models)};
}

std::string_view wire_name(TokenState state) {
    switch (state) {
        case TokenState::none: return "none";
        case TokenState::saved: return "saved";
        case TokenState::rejected: return "rejected";
    }
    return "none";
}

// The enumerator's number is the index into the table, so the names must stand in the order of the
// enum. A new enumerator needs its name added at the same place, or the lookup returns a wrong
// name or reads past the end.
std::string_view wire_name(ProviderProblem problem) {
    static constexpr std::string_view names[] = {"key_rejected", "offline",        "rate_limited", "not_found",
                                                 "server_error", "timeout",        "consent_denied", "local_only",
                                                 "provider_off", "not_openai_compatible"};
    return names[static_cast<std::size_t>(problem)];
}

json::Value to_json(const ProviderView& view) {
    json::Value out = tolvar::cloud::to_json(view.entry);
    out["hasToken"] = view.has_token;
    out["tokenState"] = std::string(wire_name(view.token_state));
    out["answered"] = view.answered;
    return out;
}

json::Value providers_list_json(const std::vector<ProviderView>& views) {
    json::Value list = json::Value::array();
    for (const auto& v : views) list.push_back(to_json(v));
    json::Value out = json::Value::object();
    out["providers"] = std::move(list);
    return out;
}

// Unset optional fields are left out of the object rather than written as null, so a reader has to
// test for their presence.
json::Value to_json(const ProviderTestResult& result) {
    json::Value out = json::Value::object();
    out["ok"] = result.ok;
    if (result.reason) out["reason"] = std::string(wire_name(*result.reason));
    if (result.retry_after_s) out["retryAfterSeconds"] = *result.retry_after_s;
    if (result.models) out["models"] = json::string_list_json(*result.models);
    return out;
}

// Builds an id that validate accepts and that no entry in the list has. "Büro  PC!" becomes
// "b-ro--pc-", then "b-ro-pc-" once runs are collapsed, and "b-ro-pc" after the ends are trimmed;
// if that is taken, "b-ro-pc-2" is tried next.
std::string id_from_label(std::string_view label, const std::vector<Config>& entries) {
    std::string id;
    for (std::size_t at = 0; at < label.size();) {
        unsigned char c = static_cast<unsigned char>(label[at]);
        // The lead byte gives the length of the UTF-8 character, so "ü" yields one hyphen and not
        // two. A character cut off at the end moves the index past the size, which simply ends the
        // loop.
        std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) id += static_cast<char>(c);
        else if (c >= 'A' && c <= 'Z') id += static_cast<char>(c - 'A' + 'a');
        else id += '-';
        at += len;
    }
    // Drops each hyphen that is followed by another, so a run such as "---" keeps its last one.
    while (id.find("--") != std::string::npos) {
        std::string next;
        for (std::size_t i = 0; i < id.size(); ++i)
            if (!(id[i] == '-' && i + 1 < id.size() && id[i + 1] == '-')) next += id[i];
        id = std::move(next);
    }
    while (!id.empty() && id.front() == '-') id.erase(0, 1);
    while (!id.empty() && id.back() == '-') id.pop_back();
    // A label without ASCII letters or digits leaves nothing, and validate reserves "local"; both
    // fall back to "provider".
    if (id.empty() || id == "local") id = "provider";
    // Cutting at 26 leaves 6 of the 32 allowed characters for a suffix, enough for "-99999". The
    // cut can end on a hyphen, which is why the end is trimmed again; the first character is no
    // hyphen, so the id cannot become empty.
    if (id.size() > 26) id.resize(26);
    while (!id.empty() && id.back() == '-') id.pop_back();
    if (!find(entries, id)) return id;
    for (int n = 2;; ++n) {
        std::string candidate = fmt::format("{}-{}", id, n);
        if (!find(entries, candidate)) return candidate;
    }
}

std::string authority_of(std::string_view address) {
    if (auto at = address.find("://"); at != std::string_view::npos) address.remove_prefix(at + 3);
    return ascii_lower(address.substr(0, address.find('/')));
}

std::optional<std::string> host_of(std::string_view address) {
    if (auto at = address.find("://"); at != std::string_view::npos) address.remove_prefix(at + 3);
    address = address.substr(0, address.find_first_of("/?#"));
    if (address.find('@') != std::string_view::npos) return std::nullopt;
    std::string_view host;
    if (address.starts_with('[')) {
        auto close = address.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = address.substr(1, close - 1);
    } else {
        host = address.substr(0, address.find(':'));
    }
    while (host.ends_with('.')) host.remove_suffix(1);
    if (host.empty()) return std::nullopt;
    return ascii_lower(host);
}

// Judges the address in Stored mode, so listing servers does not wait for a ".local" lookup. The
// detailed refusal is replaced by one fixed reason.
Result<std::string> valid_host(const Config& entry) {
    auto checked = egress::check_address(entry.base_url, egress::system_lookup, egress::CheckMode::Stored);
    if (!checked) return std::unexpected(CoreError::invalid_setting("baseUrl", "has no valid host"));
    return checked->host;
}

// The secret store and the ledger may be null, and the methods test them before use. The registry
// is used without such a test, so it must be set.
Manager::Manager(std::shared_ptr<ProviderRegistry> registry, egress::SharedTransport transport,
                 secrets::SharedSecretStore secrets, network::SharedLedgerStore ledger, Limits limits)
    : registry_(std::move(registry)),
      transport_(std::move(transport)),
      secrets_(std::move(secrets)),
      ledger_(std::move(ledger)),
      limits_(limits) {}

// No store, a failed read, a missing token and one of white space alone all give the same answer:
// no token. A token that is found is returned as stored, without trimming.
std::optional<std::string> Manager::stored_token(std::string_view id) const {
    if (!secrets_) return std::nullopt;
    auto got = secrets_->get(token_key(id));
    if (!got || !*got || trim_token(**got).empty()) return std::nullopt;
    return **got;
}

// A rejected mark wins over a saved token, and it shows even when no token is stored. Failing to
// read either mark list fails the whole view.
Result<ProviderView> Manager::provider_view(db::Connection& conn, const Config& entry) const {
    ProviderView view{entry, stored_token(entry.id).has_value(), TokenState::none};
    auto rejected = settings::SettingsStore(conn).cloud_key_rejected();
    if (!rejected) return std::unexpected(rejected.error());
    if (std::ranges::find(*rejected, entry.id) != rejected->end()) view.token_state = TokenState::rejected;
    else if (view.has_token) view.token_state = TokenState::saved;
    auto answered = settings::SettingsStore(conn).cloud_answered();
    if (!answered) return std::unexpected(answered.error());
    // A rejected key hides an earlier answer, so a view never reports both at once.
    view.answered = view.token_state != TokenState::rejected && std::ranges::find(*answered, entry.id) != answered->end();
    return view;
}

// Checks the name against the list, makes an id, validates, settles the token and then saves.
// Names are compared trimmed and with ASCII case folded, so " Home " collides with "home". A label
// that is not valid UTF-8 is compared as it stands and then refused by validate.
Result<ProviderView> Manager::add(db::Connection& conn, NewProvider form) {
    auto list = settings::SettingsStore(conn).cloud_providers();
    if (!list) return std::unexpected(list.error());
    std::string label(utf8::is_valid(form.label) ? utf8::trim(form.label) : std::string_view(form.label));
    const std::string folded = ascii_lower(label);
    for (const auto& e : *list) {
        std::string_view other = utf8::is_valid(e.label) ? utf8::trim(e.label) : std::string_view(e.label);
        if (ascii_lower(other) == folded)
            return std::unexpected(CoreError::invalid_setting("label", "a server with this name already exists"));
    }
    Config entry{id_from_label(label, *list), label, form.base_url, form.models, true, now_ms()};
    auto valid = validate(std::move(entry), false);
    if (!valid) return std::unexpected(valid.error());
    std::string_view token = form.token ? trim_token(*form.token) : std::string_view{};
    // A new server starts afresh: a token or refusal left under its id (by a
    // list that could not be read, or a removal that could not delete it) is
    // not its own, and no token goes to it unless given here.
    if (auto cleared = settings::SettingsStore(conn).set_cloud_key_rejected(valid->id, false); !cleared)
        return std::unexpected(cleared.error());
    if (token.empty()) {
        // save picks up whatever token is stored under the id, so an old one has to be gone first.
        // If it cannot be deleted, the server is not added.
        if (secrets_ && stored_token(valid->id))
            if (auto gone = secrets_->remove(token_key(valid->id)); !gone)
                return std::unexpected(CoreError::invalid_setting("token", "secret store: " + gone.error()));
        return save(conn, std::move(*valid));
    }
    if (!token_is_visible_ascii(token)) return std::unexpected(CoreError::invalid_setting("token", token_reason));
    if (!secrets_ || !secrets_->available()) return std::unexpected(CoreError::invalid_setting("token", no_safe_place));
    // The token is stored before the entry because save reads it back from the store to build the
    // provider.
    if (auto stored = secrets_->set(token_key(valid->id), token); !stored)
        return std::unexpected(CoreError::invalid_setting("token", "secret store: " + stored.error()));
    // The id is copied because the entry is moved into save on the next line, and a failed save
    // still needs it to take the new token out again.
    const std::string id = valid->id;
    auto saved = save(conn, std::move(*valid));
    if (!saved) (void)secrets_->remove(token_key(id));
    return saved;
}

// Adds the entry or replaces the one with the same id. The provider is built before anything is
// written, so an entry that cannot be built leaves the stored list and the registry as they were.
// A replaced entry moves to the end of the list.
Result<ProviderView> Manager::save(db::Connection& conn, Config entry) {
    auto valid = validate(std::move(entry), false);
    if (!valid) return std::unexpected(valid.error());
    settings::SettingsStore settings(conn);
    auto list = settings.cloud_providers();
    if (!list) return std::unexpected(list.error());
    bool forget = false;
    std::optional<std::string> token;
    if (const Config* old = find(*list, valid->id); old && authority_of(old->base_url) != authority_of(valid->base_url))
        forget = true;
    else token = stored_token(valid->id);
    auto provider = build_provider_with_token(*valid, transport_, token, limits_);
    if (!provider) return std::unexpected(provider.error());
    std::erase_if(*list, [&](const Config& e) { return e.id == valid->id; });
    list->push_back(*valid);
    if (auto written = settings.set_cloud_providers(*list); !written) return std::unexpected(written.error());
    // The marks and the token describe the server at the former address, so they are dropped once
    // the new address is written.
    if (forget) {
        if (auto cleared = settings.set_cloud_key_rejected(valid->id, false); !cleared)
            return std::unexpected(cleared.error());
        if (auto cleared = settings.set_cloud_answered(valid->id, false); !cleared) return std::unexpected(cleared.error());
        if (secrets_) (void)secrets_->remove(token_key(valid->id));
    }
    // Registration comes last: any earlier error return leaves the registry untouched.
    registry_->register_provider(std::move(*provider));
    return provider_view(conn, *valid);
}

// A blank token deletes the stored one; any other is trimmed, checked and stored. The entry is
// looked up first, so an unknown id changes nothing in the secret store.
Result<ProviderView> Manager::set_token(db::Connection& conn, std::string_view id, std::string_view token) {
    auto entry = config_of(conn, id);
    if (!entry) return std::unexpected(entry.error());
    if (!secrets_ || !secrets_->available()) return std::unexpected(CoreError::invalid_setting("token", no_safe_place));
    std::string_view trimmed = trim_token(token);
    if (!trimmed.empty() && !token_is_visible_ascii(trimmed))
        return std::unexpected(CoreError::invalid_setting("token", token_reason));
    auto done = trimmed.empty() ? secrets_->remove(token_key(id)) : secrets_->set(token_key(id), trimmed);
    if (!done) return std::unexpected(CoreError::invalid_setting("token", "secret store: " + done.error()));
    if (auto cleared = settings::SettingsStore(conn).set_cloud_key_rejected(id, false); !cleared)
        return std::unexpected(cleared.error());
    // A new token is not known to work until the server answers it.
    if (auto cleared = settings::SettingsStore(conn).set_cloud_answered(id, false); !cleared)
        return std::unexpected(cleared.error());
    // The entry itself is unchanged. Saving it again rebuilds the provider, which reads the new
    // token from the store, and registers it.
    return save(conn, std::move(*entry));
}

// Takes the server out of the settings, the registry and the secret store, then withdraws its
// network grant if no other server needs it. An unknown id is no error: its leftover marks and
// token are still cleared, but no grant is touched.
Result<> Manager::remove(db::ChatDb& store, std::string_view id) {
    // Filled inside the database step and read after it, when the ledger is dealt with.
    std::optional<Config> removed;
    std::vector<Config> remaining;
    auto cleared = store.with_conn([&](db::Connection& conn) -> Result<> {
        settings::SettingsStore settings(conn);
        auto list = settings.cloud_providers();
        if (!list) return std::unexpected(list.error());
        if (const Config* found = find(*list, id)) removed = *found;
        std::erase_if(*list, [&](const Config& e) { return e.id == id; });
        remaining = *list;
        // Nothing to take out leaves the stored list as it is, one this
        // version could not read included.
        if (removed)
            if (auto w = settings.set_cloud_providers(*list); !w) return w;
        if (auto w = settings.set_cloud_profile_ok(id, false); !w) return w;
        auto model = settings.default_model();
        if (!model) return std::unexpected(model.error());
        // The slash in the prefix keeps ids apart: removing "box" clears a default model
        // "cloud:box/m" but leaves "cloud:box-2/m" alone.
        if (*model && model->value().starts_with(fmt::format("cloud:{}/", id)))
            if (auto w = settings.set_default_model(std::nullopt); !w) return w;
        registry_->unregister(fmt::format("cloud:{}", id));
        if (auto w = settings.set_cloud_key_rejected(id, false); !w) return w;
        if (auto w = settings.set_cloud_answered(id, false); !w) return w;
        if (secrets_ && stored_token(id)) (void)secrets_->remove(token_key(id));
        return {};
    });
    if (!cleared) return cleared;
    if (!ledger_ || !removed) return {};
    auto host = host_of(removed->base_url);
    if (!host) return {};
    for (const auto& e : remaining)
        if (host_of(e.base_url) == host) return {};
    return ledger_->revoke_grant(*host, network::NetPurpose::cloud_provider);
}

// Registers a provider for each stored entry and returns how many were registered. An entry that
// cannot be built is skipped without an error and stays in the stored list, so the count can be
// smaller than the list.
Result<std::size_t> Manager::load(db::Connection& conn) {
    auto list = settings::SettingsStore(conn).cloud_providers();
    if (!list) return std::unexpected(list.error());
    std::size_t count = 0;
    for (const auto& entry : *list) {
        auto provider = build_provider_with_token(entry, transport_, stored_token(entry.id), limits_);
        if (!provider) continue;
        registry_->register_provider(std::move(*provider));
        ++count;
    }
    return count;
}

Result<Config> Manager::config_of(db::Connection& conn, std::string_view id) {
    auto list = settings::SettingsStore(conn).cloud_providers();
    if (!list) return std::unexpected(list.error());
    if (const Config* found = find(*list, id)) return *found;
    return std::unexpected(no_such_server());
}

// An unreadable list and an unknown id look the same to the caller: no label.
std::optional<std::string> Manager::label_of(db::Connection& conn, std::string_view id) {
    auto list = settings::SettingsStore(conn).cloud_providers();
    if (!list) return std::nullopt;
    if (const Config* found = find(*list, id)) return found->label;
    return std::nullopt;
}

// Empty both for an unknown id and for an entry whose address is now refused. An error means that
// the settings could not be read.
Result<std::optional<tolvar::cloud::ProviderState>> Manager::state(db::Connection& conn, std::string_view id) {
    auto list = settings::SettingsStore(conn).cloud_providers();
    if (!list) return std::unexpected(list.error());
    const Config* found = find(*list, id);
    if (!found) return std::optional<tolvar::cloud::ProviderState>{};
    auto view = provider_view(conn, *found);
    if (!view) return std::unexpected(view.error());
    auto host = valid_host(*found);
    if (!host) return std::optional<tolvar::cloud::ProviderState>{};
    tolvar::cloud::ProviderState out;
    out.id = found->id;
    out.label = found->label;
    out.models = found->models;
    out.enabled = found->enabled;
    out.token_rejected = view->token_state == TokenState::rejected;
    out.host = std::move(*host);
    return std::optional(std::move(out));
}

// Each entry is copied in the loop, so switching one off changes the view and not the stored list.
Result<std::vector<ProviderView>> Manager::provider_views(db::Connection& conn) {
    auto list = settings::SettingsStore(conn).cloud_providers();
    if (!list) return std::unexpected(list.error());
    std::vector<ProviderView> out;
    for (auto entry : *list) {
        // An address the rules now refuse is listed switched off: the person
        // can still see and remove it, and nothing is sent to it.
        if (!valid_host(entry)) entry.enabled = false;
        auto view = provider_view(conn, entry);
        if (!view) return std::unexpected(view.error());
        out.push_back(std::move(*view));
    }
    return out;
}

// Asks the server one thing. With models configured it sends a one-token "ping" to the first of
// them; without any it requests "/models" and parses the names. A 2xx reply that parse_models
// cannot read gives NoModelList, and failures come back as a ProviderError.
CheckOutcome Manager::check_server(const Config& entry, const CancelPair& cancel) {
    auto made = CloudProvider::make(entry, transport_, limits_);
    if (!made) return ProviderError::Unavailable{made.error().message()};
    CloudProvider& provider = **made;
    if (auto token = stored_token(entry.id)) provider.set_token(std::move(token));

    if (!entry.models.empty()) {
        ChatRequest ping;
        ping.model = entry.models.front();
        ping.messages = {ChatMessage::make(Role::user, "ping")};
        ping.max_tokens = 1;
        CollectingSink sink;
        engine::sse::ChatStreamDecoder decoder;
        SendOptions options;
        options.description.kind = TurnKind::key_test;
        auto sent = stream_reply(provider, ping, options, sink, cancel, decoder);
        if (!sent) return sent.error();
        // The configured list is returned unchanged, so test finds no difference and does not save
        // the entry again.
        return entry.models;
    }

    if (cancel.is_set()) return std::vector<std::string>{};
    if (!provider.enabled()) return ProviderError::Unavailable{fmt::format("{} is turned off", provider.label())};
    std::string base = provider.base().url;
    while (base.ends_with('/')) base.pop_back();
    egress::HttpRequest request;
    request.kind = "model_list";
    request.label = provider.label();
    request.detail = "models";
    request.url = fmt::format("{}/models", base);
    request.headers = with_bearer(provider.token(), {{"accept", "application/json"}});
    request.connect_timeout = limits_.transport;
    request.response_timeout = limits_.reply;
    request.read_timeout = limits_.idle;
    request.call = egress::CallKind::model_list();
    Stream stream = start(transport_, std::move(request));

    // The status code and the server's retry delay; empty until the status message arrives. Its
    // presence also selects which time limit applies.
    std::optional<std::pair<std::uint16_t, std::optional<std::uint64_t>>> status;
    std::string body;
    auto last = Clock::now();
    auto ok = [&] { return status && status->first >= 200 && status->first <= 299; };
    for (;;) {
        if (cancel.is_set()) return std::vector<std::string>{};
        WorkerMessage message;
        auto got = stream.next(limits_.poll, message);
        if (got == Stream::Wait::Closed) return ProviderError::Connection{"the connection worker ended unexpectedly"};
        if (got == Stream::Wait::Timeout) {
            // Before the status the reply limit applies, afterwards the idle limit, counted from
            // the last message. The request carries the same limits, and four extra polls leave
            // the worker time to report its own timeout first: with a 30 s limit and a 50 ms poll
            // this gives up after 30.2 s.
            auto limit = status ? limits_.idle : limits_.reply;
            if (Clock::now() - last > limit + 4 * limits_.poll)
                return ProviderError::Connection{fmt::format("no data from the server for {} s", whole_seconds(limit))};
            continue;
        }
        last = Clock::now();
        if (auto* s = std::get_if<WorkerMessage::Status>(&message.value)) {
            status = std::pair{s->code, s->retry_after};
        } else if (auto* c = std::get_if<WorkerMessage::Chunk>(&message.value)) {
            // The body of a reply outside 2xx is not kept. The size is tested before appending, so
            // the body can pass 1 MiB by at most one chunk; later chunks are dropped but still
            // count as activity.
            if (ok() && body.size() < 1'048'576) body += c->bytes;
        } else if (std::holds_alternative<WorkerMessage::BodyEnd>(message.value)) {
            if (!status) return ProviderError::Connection{"the connection closed before a reply"};
            if (!ok()) return http_error(status->first, body, status->second);
            if (auto names = parse_models(body)) return std::move(*names);
            return NoModelList{};
        } else {
            auto kind = std::get<WorkerMessage::TransportError>(message.value).kind;
            // Once a refusing status is known, it says more than the broken connection that
            // followed, so it is the one reported.
            if (status && !ok()) return http_error(status->first, body, status->second);
            return gate_failure(kind, status.has_value(), whole_seconds(status ? limits_.idle : limits_.reply));
        }
    }
}

// Maps a failed check to the problem shown to the person. A rejected key is also marked in the
// settings, which provider_view then reports. A blocked network and an unwritable ledger are
// returned as errors instead of test results.
Result<ProviderTestResult> Manager::problem_of(db::ChatDb& store, std::string_view id, const ProviderError& error) {
    auto problem = [](ProviderProblem p) { return ProviderTestResult{false, p, std::nullopt, std::nullopt}; };
    // The branches are chosen at compile time because the alternatives have different members. The
    // last branch takes whatever is left and reads its refusal, so a new alternative without that
    // member does not compile until it gets a branch.
    return std::visit(
        [&](const auto& e) -> Result<ProviderTestResult> {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, ProviderError::Unavailable> || std::is_same_v<E, ProviderError::UnknownModel>)
                return problem(ProviderProblem::not_found);
            else if constexpr (std::is_same_v<E, ProviderError::Busy> || std::is_same_v<E, ProviderError::Protocol>)
                return problem(ProviderProblem::server_error);
            else if constexpr (std::is_same_v<E, ProviderError::Http>)
                return problem(e.status == 404 ? ProviderProblem::not_found : ProviderProblem::server_error);
            else if constexpr (std::is_same_v<E, ProviderError::Connection>)
                return problem(ProviderProblem::timeout);
            else if constexpr (std::is_same_v<E, ProviderError::Unreachable>)
                return problem(ProviderProblem::offline);
            else if constexpr (std::is_same_v<E, ProviderError::KeyRejected>) {
                auto marked = store.with_conn([&](db::Connection& conn) {
                    return settings::SettingsStore(conn).set_cloud_key_rejected(id, true);
                });
                if (!marked) return std::unexpected(marked.error());
                return problem(ProviderProblem::key_rejected);
            } else if constexpr (std::is_same_v<E, ProviderError::RateLimited>) {
                auto out = problem(ProviderProblem::rate_limited);
                out.retry_after_s = e.retry_after_s;
                return out;
            } else {
                switch (e.refusal) {
                    case SendRefusal::Blocked: return std::unexpected(CoreError(errors::NetworkBlocked{}));
                    case SendRefusal::LedgerUnwritable:
                        return std::unexpected(CoreError(errors::NetworkLedgerUnwritable{}));
                    case SendRefusal::Declined:
                    case SendRefusal::NoAnswer: return problem(ProviderProblem::consent_denied);
                    case SendRefusal::BadAddress: return problem(ProviderProblem::not_found);
                }
                return problem(ProviderProblem::not_found);
            }
        },
        error.value());
}

// An unknown id is reported first, then local-only mode, then a switched-off server; in these
// cases nothing is sent. The request runs between database steps, so no connection is borrowed
// while the server is awaited.
Result<ProviderTestResult> Manager::test(db::ChatDb& store, std::string_view id, const CancelPair& cancel) {
    auto first = store.with_conn([&](db::Connection& conn) -> Result<std::pair<bool, bool>> {
        auto local_only = settings::SettingsStore(conn).local_only();
        if (!local_only) return std::unexpected(local_only.error());
        auto list = settings::SettingsStore(conn).cloud_providers();
        if (!list) return std::unexpected(list.error());
        // First whether local-only mode is on, second whether the id is in the list.
        return std::pair{*local_only, find(*list, id) != nullptr};
    });
    if (!first) return std::unexpected(first.error());
    if (!first->second) return std::unexpected(no_such_server());
    if (first->first) return ProviderTestResult{false, ProviderProblem::local_only, std::nullopt, std::nullopt};
    auto second = store.with_conn([&](db::Connection& conn) -> Result<std::pair<tolvar::cloud::ProviderState, Config>> {
        auto st = state(conn, id);
        if (!st) return std::unexpected(st.error());
        if (!*st) return std::unexpected(no_such_server());
        auto config = config_of(conn, id);
        if (!config) return std::unexpected(config.error());
        return std::pair{std::move(**st), std::move(*config)};
    });
    if (!second) return std::unexpected(second.error());
    if (!second->first.enabled) return ProviderTestResult{false, ProviderProblem::provider_off, std::nullopt, std::nullopt};
    Config entry = second->second;
    CheckOutcome outcome = check_server(entry, cancel);
    auto answered = [&](bool yes) {
        return store.with_conn([&](db::Connection& conn) { return settings::SettingsStore(conn).set_cloud_answered(id, yes); });
    };
    // Both kinds of failure withdraw the answered mark before the result is worked out, so an
    // earlier success does not outlast a failed test.
    if (std::holds_alternative<NoModelList>(outcome) || std::holds_alternative<ProviderError>(outcome))
        if (auto kept = answered(false); !kept) return std::unexpected(kept.error());
    if (std::holds_alternative<NoModelList>(outcome))
        return ProviderTestResult{false, ProviderProblem::not_openai_compatible, std::nullopt, std::nullopt};
    if (auto* error = std::get_if<ProviderError>(&outcome)) return problem_of(store, id, *error);
    auto names = std::get<std::vector<std::string>>(std::move(outcome));
    // A list fetched from the server replaces the entry's models. It goes through save, so the
    // names must pass validate, and the provider is rebuilt with them.
    if (!names.empty() && names != entry.models) {
        entry.models = names;
        auto saved = store.with_conn([&](db::Connection& conn) { return save(conn, entry); });
        if (!saved) return std::unexpected(saved.error());
    }
    auto cleared = store.with_conn(
        [&](db::Connection& conn) { return settings::SettingsStore(conn).set_cloud_key_rejected(id, false); });
    if (!cleared) return std::unexpected(cleared.error());
    if (auto kept = answered(true); !kept) return std::unexpected(kept.error());
    return ProviderTestResult{true, std::nullopt, std::nullopt, std::move(names)};
}

}  // namespace tolvar::providers::cloud
