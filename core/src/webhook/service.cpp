#include "webhook/service.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <ctime>

#include "egress/address.h"
#include "egress/requests.h"
#include "text.h"
#include "utf8.h"

namespace tolvar::webhook {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view columns = "id, name, url, events, added_ms, last_ms, last_status";
constexpr std::string_view new_id_sql =
    "(lower(hex(randomblob(4)) || '-' || hex(randomblob(2)) || '-4' || substr(hex(randomblob(2)), 2) || '-' || "
    "substr('89ab', (abs(random()) % 4) + 1, 1) || substr(hex(randomblob(2)), 2) || '-' || hex(randomblob(6))))";
constexpr std::array<std::string_view, 3> event_names = {"reply_finished", "task_finished", "memory_saved"};

constexpr std::string_view name_text = "Use a name of 1 to 60 characters.";
constexpr std::string_view https_text = "Use an address that starts with https://.";
constexpr std::string_view contact_text = "That address was not one Tolvar may contact.";
constexpr std::string_view own_network_text =
    "A webhook goes to an address on the internet, never to this computer or your own network.";

CoreError refused(std::string reason) { return CoreError(errors::InvalidSetting{"webhook", std::move(reason)}); }

CoreError full_error() {
    return refused(fmt::format(
        "You have {} webhooks, the most Tolvar keeps. Remove one you no longer use to add another.", max_webhooks));
}

std::int64_t now_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ms < 0 ? 0 : ms;
}

std::string utc_now() {
    std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Known names in their stored order; anything else reads as no events.
std::vector<WebhookEvent> read_events(std::string_view stored) {
    auto value = json::parse(stored);
    if (!value) return {};
    auto names = json::read_string_list(*value);
    if (!names) return {};
    std::vector<WebhookEvent> out;
    for (const auto& n : *names)
        if (auto e = event_from_name(n)) out.push_back(*e);
    return out;
}

Webhook read_row(const db::Statement& s) {
    Webhook w{s.text(0), s.text(1), s.text(2), read_events(s.text(3)), s.int64(4), s.optional_int64(5), std::nullopt};
    if (!s.is_null(6)) w.last_status = s.text(6);
    return w;
}

template <class... Args>
Result<std::vector<Webhook>> read_rows(db::Connection& conn, std::string_view sql, const Args&... args) {
    std::vector<Webhook> out;
    auto walked = conn.for_each(sql, [&](const db::Statement& s) { out.push_back(read_row(s)); }, args...);
    if (!walked) return std::unexpected(CoreError::from_sqlite(walked.error()));
    return out;
}

Result<std::int64_t> count(db::Connection& conn) {
    auto n = conn.query_value<std::int64_t>("SELECT count(*) FROM webhook");
    if (!n) return std::unexpected(CoreError::from_sqlite(n.error()));
    return n->value_or(0);
}

bool has_white_space(std::string_view text) {
    for (std::size_t at = 0; at < text.size();)
        if (utf8::is_white_space(utf8::next_lossy(text, at))) return true;
    return false;
}

// The answer's body is not kept; only its status counts.
class Discard final : public egress::Sink {
public:
    egress::Fetched<> begin(bool, std::optional<std::uint64_t>) override { return {}; }
    egress::Fetched<> chunk(std::string_view) override { return {}; }
};

}  // namespace

json::Parsed<WebhookEvent> read_event(const json::Value& value) {
    auto index = json::read_unit_variant(value, event_names);
    if (!index) return std::unexpected(index.error());
    return static_cast<WebhookEvent>(*index);
}

json::Parsed<NewWebhook> read_new_webhook(const json::Value& value) {
    auto record = json::RecordReader::open(value, "NewWebhook");
    if (!record) return std::unexpected(record.error());
    auto name = record->required("name", json::read_string);
    if (!name) return std::unexpected(name.error());
    auto url = record->required("url", json::read_string);
    if (!url) return std::unexpected(url.error());
    auto events = record->required("events", [](const json::Value& v) -> json::Parsed<std::vector<WebhookEvent>> {
        if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
        std::vector<WebhookEvent> out;
        for (const auto& item : v) {
            auto e = read_event(item);
            if (!e) return std::unexpected(e.error());
            out.push_back(*e);
        }
        return out;
    });
    if (!events) return std::unexpected(events.error());
    return NewWebhook{std::move(*name), std::move(*url), std::move(*events)};
}

json::Value to_json(const Webhook& w) {
    json::Value events = json::Value::array();
    for (auto e : w.events) events.push_back(event_name(e));
    json::Value out = json::Value::object();
    out["id"] = w.id;
    out["name"] = w.name;
    out["url"] = w.url;
    out["events"] = std::move(events);
    out["addedMs"] = w.added_ms;
    out["lastMs"] = json::or_null(w.last_ms);
    out["lastStatus"] = json::or_null(w.last_status);
    return out;
}

json::Value list_json(const std::vector<Webhook>& webhooks) {
    json::Value list = json::Value::array();
    for (const auto& w : webhooks) list.push_back(to_json(w));
    json::Value out = json::Value::object();
    out["webhooks"] = std::move(list);
    out["max"] = max_webhooks;
    return out;
}

json::Value preview_payload(WebhookEvent event) {
    json::Value out = json::Value::object();
    out["at"] = "1970-01-01T00:00:00Z";
    switch (event) {
        case WebhookEvent::reply_finished:
            out["event"] = "reply_finished";
            out["model"] = "the model that answers";
            out["outcome"] = "ok";
            break;
        case WebhookEvent::task_finished:
            out["duration_ms"] = 0;
            out["event"] = "task_finished";
            out["name"] = "a scheduled task";
            out["outcome"] = "ok";
            break;
        case WebhookEvent::memory_saved:
            out["event"] = "memory_saved";
            out["kind"] = "assertion";
            break;
    }
    return out;
}

std::string live_payload(WebhookEvent event, const json::Value& data) {
    json::Value payload = preview_payload(event);
    if (data.is_object()) {
        for (const auto& [key, value] : data.items()) payload[key] = value;
        if (event == WebhookEvent::reply_finished && !data.contains("model")) payload.erase("model");
        payload["at"] = utc_now();
    }
    return json::dump(json::sorted_members(payload));
}

Result<std::string> check_https_url(std::string_view address) {
    std::string_view trimmed = utf8::trim(address);
    if (trimmed.size() <= 7 || utf8::char_count(trimmed) > 2000 || !trimmed.starts_with("https://") ||
        trimmed.find('@') != std::string_view::npos || has_white_space(trimmed))
        return std::unexpected(refused(std::string(https_text)));
    auto checked = egress::check_address(trimmed, egress::system_lookup, egress::CheckMode::Entry);
    if (!checked) return std::unexpected(refused(std::string(contact_text)));
    // Deliveries carry what happened in the app: never to this device or the
    // person's own network, where an address could reach what a web page
    // cannot. The transport judges the address dialled again at delivery.
    if (egress::leads_off_internet(checked->host, 443, egress::system_lookup))
        return std::unexpected(refused(std::string(own_network_text)));
    return std::string(trimmed);
}

Result<std::vector<Webhook>> list(db::Connection& conn) {
    return read_rows(conn, fmt::format("SELECT {} FROM webhook ORDER BY added_ms, rowid", columns));
}

Result<std::optional<Webhook>> get(db::Connection& conn, std::string_view id) {
    auto found = TRY(read_rows(conn, fmt::format("SELECT {} FROM webhook WHERE id = ?1", columns), id));
    if (found.empty()) return std::optional<Webhook>{};
    return std::optional<Webhook>(std::move(found.front()));
}

Result<std::string> add_step(db::Connection& conn, std::string_view name, std::string_view url,
                             std::string_view events_text) {
    if (TRY(count(conn)) >= static_cast<std::int64_t>(max_webhooks)) return std::unexpected(full_error());
    auto id = conn.query_value<std::string>(
        fmt::format("INSERT INTO webhook (id, name, url, events, added_ms) VALUES ({}, ?1, ?2, ?3, ?4) RETURNING id",
                    new_id_sql),
        name, url, events_text, now_ms());
    if (!id) return std::unexpected(CoreError::from_sqlite(id.error()));
    if (!*id) return std::unexpected(refused("The webhook could not be saved."));
    return **id;
}

Result<> record_step(db::Connection& conn, std::string_view id, std::string_view status) {
    auto done = conn.execute("UPDATE webhook SET last_status = ?2, last_ms = ?3 WHERE id = ?1", id, status, now_ms());
    if (!done) return std::unexpected(CoreError::from_sqlite(done.error()));
    return {};
}

Result<bool> remove(db::Connection& conn, std::string_view id) {
    auto removed = conn.execute("DELETE FROM webhook WHERE id = ?1", id);
    if (!removed) return std::unexpected(CoreError::from_sqlite(removed.error()));
    return *removed > 0;
}

WebhookService::WebhookService(db::SharedChatDb store, egress::SharedTransport transport,
                               std::shared_ptr<network::ConsentGate> gate)
    : store_(std::move(store)), transport_(std::move(transport)), gate_(std::move(gate)) {}

Result<Webhook> WebhookService::add(const NewWebhook& webhook) {
    std::string name;
    for (auto word : text::split_white_space(webhook.name)) {
        if (!name.empty()) name += ' ';
        name += word;
    }
    if (name.empty() || utf8::char_count(name) > max_name_chars || utf8::has_unshown(name))
        return std::unexpected(refused(std::string(name_text)));
    std::string url = TRY(check_https_url(webhook.url));
    if (webhook.events.empty()) return std::unexpected(refused("Tick at least one event."));
    json::Value names = json::Value::array();
    for (auto e : webhook.events) names.push_back(event_name(e));
    const std::string events_text = json::dump(names);

    // Counted before the question: nobody is asked about a webhook that
    // cannot be kept. The add step counts again in the insert's own hold.
    auto n = TRY(store_->with_conn([](db::Connection& c) { return count(c); }));
    if (n >= static_cast<std::int64_t>(max_webhooks)) return std::unexpected(full_error());

    if (gate_) {
        auto checked = egress::check_address(url, egress::system_lookup, egress::CheckMode::Entry);
        network::GateRequest request;
        request.host = checked ? checked->host : std::string();
        request.purpose = network::NetPurpose::webhook;
        request.text = json::dump(preview_payload(webhook.events.front()));
        request.category = network::NetCategory::event_notice;
        if (auto asked = gate_->ask_for_add(request); !asked)
            return std::unexpected(refused(asked.error().kind == network::RefusalKind::blocked
                                               ? "Local only is on, so Tolvar sent nothing."
                                               : "The webhook was not added."));
    }

    auto id = TRY(store_->with_conn([&](db::Connection& c) { return add_step(c, name, url, events_text); }));
    auto saved = TRY(store_->with_conn([&](db::Connection& c) { return get(c, id); }));
    if (!saved) return std::unexpected(refused("The webhook could not be saved."));
    return std::move(*saved);
}

void WebhookService::fire(WebhookEvent event, json::Value data) {
    auto hooks = store_->with_conn([](db::Connection& c) { return list(c); });
    if (!hooks) return;
    const std::string body = live_payload(event, data);
    for (const auto& hook : *hooks) {
        if (std::find(hook.events.begin(), hook.events.end(), event) == hook.events.end()) continue;
        auto cell = std::make_shared<egress::StatusCell>();
        egress::req::Webhook request{hook.name, hook.url, body, 10s, 15s, 15s, hook.name, body, cell};
        Discard sink;
        auto sent = transport_->fetch(egress::Request(std::move(request)), std::nullopt, sink);
        std::string status = "no_answer";
        if (!sent && sent.error() == egress::FetchError::HostNotAllowed) status = std::string(not_public_status);
        {
            std::lock_guard lock(cell->lock);
            // An answer that came is the outcome even when the transport then
            // refused it (a redirect is answered but never followed).
            if (cell->arrived) status = std::to_string(cell->status);
        }
        (void)store_->with_conn([&](db::Connection& c) { return record_step(c, hook.id, status); });
    }
}

}  // namespace tolvar::webhook
