#include "tools/mcp/service.h"

#include <fmt/format.h>

#include "egress/address.h"
#include "tools/untrusted.h"
#include "utf8.h"

namespace tolvar::tools::mcp {

namespace {

constexpr std::size_t most_name_chars = 60;
constexpr std::size_t most_url_chars = 2000;
constexpr std::size_t most_token_chars = 4096;

bool ascii_space(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool white(char32_t c) {
    return ascii_space(c) || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
           c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::u32string decode(std::string_view text) {
    std::u32string out;
    std::size_t at = 0;
    while (at < text.size()) out.push_back(utf8::next_lossy(text, at));
    return out;
}

std::string encode(std::u32string_view text) {
    std::string out;
    for (char32_t c : text) utf8::append(out, c);
    return out;
}

std::u32string squeeze(std::u32string_view text) {
    std::u32string out;
    bool gap = false;
    for (char32_t c : text) {
        if (white(c)) {
            gap = !out.empty();
            continue;
        }
        if (gap) out += U' ';
        gap = false;
        out += c;
    }
    return out;
}

std::u32string trim(std::u32string_view text) {
    std::size_t a = 0, b = text.size();
    while (a < b && white(text[a])) ++a;
    while (b > a && white(text[b - 1])) --b;
    return std::u32string(text.substr(a, b - a));
}

std::optional<std::string> host_of(std::string_view url) {
    auto checked = egress::check_address(url, egress::system_lookup, egress::CheckMode::Stored);
    if (!checked) return std::nullopt;
    return checked->host;
}

ServerView view_of_row(const store::McpServerRow& row) {
    ServerView v;
    v.id = row.id, v.name = row.name, v.url = row.url;
    v.host = host_of(row.url).value_or("");
    v.enabled = row.enabled, v.has_token = row.has_token;
    v.health = row.health, v.health_detail = row.health_detail, v.checked_ms = row.checked_ms;
    if (auto tools = read_tools(row.tools_json))
        for (const auto& t : *tools) v.tools.push_back(untrusted::one_line(t.title ? *t.title : t.name, 60));
    v.added_ms = row.added_ms;
    return v;
}

CoreError no_server() { return CoreError(errors::InvalidChatOperation{std::string(no_such_server)}); }

}  // namespace

json::Parsed<NewServer> read_new_server(const json::Value& value) {
    NewServer out;
    if (value.is_array()) {
        if (value.size() < 2 || value.size() > 3)
            return std::unexpected(json::JsonError{fmt::format("invalid length {}, expected struct NewServer with 3 elements", value.size())});
        auto name = json::read_string(value[0]);
        if (!name) return std::unexpected(name.error());
        auto url = json::read_string(value[1]);
        if (!url) return std::unexpected(url.error());
        out.name = *name, out.url = *url;
        if (value.size() == 3 && !value[2].is_null()) {
            auto token = json::read_string(value[2]);
            if (!token) return std::unexpected(token.error());
            out.token = *token;
        }
        return out;
    }
    if (!value.is_object()) return std::unexpected(json::invalid_type(value, "struct NewServer"));
    auto name = json::required_string(value, "name");
    if (!name) return std::unexpected(name.error());
    auto url = json::required_string(value, "url");
    if (!url) return std::unexpected(url.error());
    auto token = json::optional_string(value, "token");
    if (!token) return std::unexpected(token.error());
    out.name = *name, out.url = *url, out.token = *token;
    return out;
}

json::Value to_json(const ServerView& v) {
    json::Value out = json::Value::object();
    out["id"] = v.id;
    out["name"] = v.name;
    out["url"] = v.url;
    out["host"] = v.host;
    out["enabled"] = v.enabled;
    out["hasToken"] = v.has_token;
    out["health"] = word(v.health);
    out["healthDetail"] = v.health_detail ? json::Value(*v.health_detail) : json::Value(nullptr);
    out["checkedMs"] = v.checked_ms ? json::Value(*v.checked_ms) : json::Value(nullptr);
    out["tools"] = json::string_list_json(v.tools);
    out["addedMs"] = v.added_ms;
    return out;
}

McpService::McpService(db::SharedChatDb db, McpClient client, secrets::SharedSecretStore secrets,
                       network::SharedLedgerStore ledger, RegistryChange registry, std::string platform)
    : db_(std::move(db)),
      client_(std::move(client)),
      secrets_(std::move(secrets)),
      ledger_(std::move(ledger)),
      registry_(std::move(registry)),
      platform_(std::move(platform)) {}

bool McpService::on_mobile() const { return platform_ == "android" || platform_ == "ios" || platform_ == "ipad"; }

SharedServerHandle McpService::server_handle(const store::McpServerRow& row) const {
    return std::make_shared<const ServerHandle>(row.id, row.name, row.url, row.has_token, secrets_, client_);
}

Result<ServerView> McpService::add(const NewServer& server) {
    if (on_mobile()) return std::unexpected(CoreError::invalid_setting("url", "tool servers are not available on this device"));
    const std::u32string name = squeeze(decode(server.name));
    // Runs of white space are one space; what else would not show as typed is refused.
    if (name.empty() || name.size() > most_name_chars || utf8::has_unshown(encode(name)))
        return std::unexpected(CoreError::invalid_setting("name", "give the server a name of 1 to 60 characters"));
    const std::u32string url32 = trim(decode(server.url));
    if (url32.empty() || url32.size() > most_url_chars)
        return std::unexpected(CoreError::invalid_setting("url", "type the server's address"));
    const std::string url = encode(url32);
    if (!egress::check_address(url, egress::system_lookup, egress::CheckMode::Entry))
        return std::unexpected(
            CoreError::invalid_setting("url", "the address must start with https:// and name the server"));
    std::optional<std::string> token;
    if (server.token) {
        std::u32string t = trim(decode(*server.token));
        if (!t.empty()) {
            bool bad = t.size() > most_token_chars;
            for (char32_t c : t) bad = bad || white(c) || utf8::is_unshown(c);
            if (bad) return std::unexpected(CoreError::invalid_setting("token", "the sign-in token has spaces or is too long"));
            token = encode(t);
        }
    }
    if (token && (!secrets_ || !secrets_->available()))
        return std::unexpected(
            CoreError::invalid_setting("token", "this device has no safe place to keep a sign-in token"));
    const std::string stored_name = encode(name);
    auto id = db_->with_conn([&](db::Connection& conn) -> Result<std::string> {
        auto rows = TRY(store::list(conn));
        for (const auto& r : rows)
            if (r.url == url) return std::unexpected(CoreError::invalid_setting("url", "that server is already added"));
        return store::insert(conn, stored_name, url, token.has_value(), store::now_ms());
    });
    if (!id) return std::unexpected(id.error());
    if (token && !secrets_->set(token_item(*id), *token)) {
        (void)db_->with_conn([&](db::Connection& conn) { return store::remove(conn, *id); });
        return std::unexpected(CoreError::storage("could not save the sign-in token"));
    }
    auto checked = check(*id);
    if (!checked) {
        (void)remove(*id);
        return std::unexpected(checked.error());
    }
    return checked;
}

Result<ServerView> McpService::check(std::string_view id) {
    if (on_mobile()) return std::unexpected(CoreError::invalid_setting("url", "tool servers are not available on this device"));
    auto row = TRY(db_->with_conn([&](db::Connection& conn) { return store::get(conn, id); }));
    if (!row) return std::unexpected(no_server());
    auto handle = server_handle(*row);
    auto listed = [&]() -> McpResult<std::vector<RemoteTool>> {
        auto target = handle->target();
        if (!target) return std::unexpected(target.error());
        auto session = client_.connect(*target);
        if (!session) return std::unexpected(session.error());
        return client_.list_tools(*target, *session, true);
    }();
    if (!listed) {
        if (auto core = listed.error().as_core()) return std::unexpected(std::move(*core));
        auto [health, detail] = listed.error().health();
        TRY(db_->with_conn([&](db::Connection& conn) {
            return store::set_health(conn, id, health, detail, store::now_ms(), std::nullopt);
        }));
        return view_of(id);
    }
    std::string tools_json = json::dump(to_json(*listed));
    TRY(db_->with_conn([&](db::Connection& conn) {
        return store::set_health(conn, id, ServerHealth::ok, std::nullopt, store::now_ms(), tools_json);
    }));
    TRY(refresh_server(id));
    return view_of(id);
}

Result<ServerView> McpService::set_enabled(std::string_view id, bool enabled) {
    auto rows = TRY(db_->with_conn([&](db::Connection& conn) { return store::list(conn); }));
    auto it = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.id == id; });
    if (it == rows.end()) return std::unexpected(no_server());
    TRY(db_->with_conn([&](db::Connection& conn) { return store::set_enabled(conn, id, enabled); }));
    if (!enabled) {
        unregister_server(id);
    } else if (it->health == ServerHealth::unchecked) {
        auto checked = check(id);
        if (!checked) {
            (void)db_->with_conn([&](db::Connection& conn) { return store::set_enabled(conn, id, false); });
            unregister_server(id);
            return std::unexpected(checked.error());
        }
    } else if (!on_mobile()) {
        TRY(refresh_server(id));
    }
    return view_of(id);
}

Result<> McpService::remove(std::string_view id) {
    auto row = TRY(db_->with_conn([&](db::Connection& conn) { return store::get(conn, id); }));
    if (!row) return std::unexpected(no_server());
    // The token goes first: a keychain that refuses leaves the server whole,
    // its row and its tools, rather than a row whose tools are gone.
    if (row->has_token && (!secrets_ || !secrets_->remove(token_item(row->id))))
        return std::unexpected(CoreError::storage("could not remove the saved sign-in token"));
    unregister_server(id);
    TRY(db_->with_conn([&](db::Connection& conn) { return store::remove(conn, id); }));
    auto host = host_of(row->url);
    auto rest = TRY(db_->with_conn([&](db::Connection& conn) { return store::list(conn); }));
    if (host && ledger_) {
        bool shared = false;
        for (const auto& r : rest) shared = shared || host_of(r.url) == host;
        if (!shared) (void)ledger_->revoke_grant(*host, network::NetPurpose::mcp_server);
    }
    return {};
}

Result<std::vector<ServerView>> McpService::list() {
    auto rows = TRY(db_->with_conn([&](db::Connection& conn) { return store::list(conn); }));
    std::vector<ServerView> out;
    for (const auto& r : rows) out.push_back(view_of_row(r));
    return out;
}

Result<std::size_t> McpService::load() {
    if (on_mobile()) return std::size_t{0};
    auto rows = TRY(db_->with_conn([&](db::Connection& conn) { return store::list(conn); }));
    std::size_t n = 0;
    for (const auto& r : rows) {
        if (!r.enabled) continue;
        register_server(r);
        ++n;
    }
    return n;
}

void McpService::unload_all() {
    registry_([](ToolRegistry& registry) {
        std::vector<std::string> ids;
        for (const auto& tool : registry.tools())
            if (tool->spec().source.kind == ToolSource::Kind::mcp) ids.push_back(tool->spec().source.id);
        for (const auto& id : ids) registry.unregister_source(ToolSource::mcp(id));
    });
}

Result<std::vector<std::string>> McpService::token_ids(db::Connection& conn) {
    auto rows = TRY(store::list(conn));
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back("mcp-" + r.id);
    return out;
}

void McpService::register_server(const store::McpServerRow& row) {
    auto handle = server_handle(row);
    auto remote = read_tools(row.tools_json);
    auto built = build_tools(handle, remote ? *remote : std::vector<RemoteTool>{});
    registry_([&](ToolRegistry& registry) {
        registry.unregister_source(ToolSource::mcp(row.id));
        for (auto& tool : built) (void)registry.register_tool(tool);
    });
}

void McpService::unregister_server(std::string_view id) {
    registry_([&](ToolRegistry& registry) { registry.unregister_source(ToolSource::mcp(std::string(id))); });
}

Result<> McpService::refresh_server(std::string_view id) {
    auto rows = TRY(db_->with_conn([&](db::Connection& conn) { return store::list(conn); }));
    for (const auto& r : rows)
        if (r.id == id && r.enabled) {
            register_server(r);
            return {};
        }
    unregister_server(id);
    return {};
}

Result<ServerView> McpService::view_of(std::string_view id) {
    auto rows = TRY(db_->with_conn([&](db::Connection& conn) { return store::list(conn); }));
    for (const auto& r : rows)
        if (r.id == id) return view_of_row(r);
    return std::unexpected(no_server());
}

}  // namespace tolvar::tools::mcp
