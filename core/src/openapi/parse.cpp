#include "openapi/parse.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "tools/untrusted.h"
#include "utf8.h"

namespace tolvar::openapi {

namespace {

using tools::untrusted::one_line;

constexpr std::array<std::string_view, 5> methods = {"get", "post", "put", "patch", "delete"};

// One line of at most `max` characters, the cut one ending in "…".
std::string fit(std::string_view text, std::size_t max) {
    std::string whole = one_line(text, std::string::npos);
    if (utf8::char_count(whole) <= max) return whole;
    return one_line(whole, max - 1);
}

const json::Value* member(const json::Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const std::string* text_member(const json::Value& object, std::string_view key) {
    const json::Value* v = member(object, key);
    return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

bool blank(std::string_view text) { return utf8::trim(text).empty(); }

std::string name_from_file(std::string_view file_name) {
    std::size_t cut = file_name.find_last_of("/\\");
    std::string_view base = cut == std::string_view::npos ? file_name : file_name.substr(cut + 1);
    if (std::size_t dot = base.rfind('.'); dot != std::string_view::npos) base = base.substr(0, dot);
    std::string spaced(base);
    std::replace(spaced.begin(), spaced.end(), '_', ' ');
    std::replace(spaced.begin(), spaced.end(), '-', ' ');
    return fit(spaced, max_name_chars);
}

std::string slug_of(std::string_view source) {
    std::string out;
    for (unsigned char c : source) {
        char w;
        if (c >= 'A' && c <= 'Z') w = static_cast<char>(c - 'A' + 'a');
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) w = static_cast<char>(c);
        else w = '_';
        if (w == '_' && !out.empty() && out.back() == '_') continue;
        out += w;
    }
    std::size_t start = out.find_first_not_of('_');
    if (start == std::string::npos) return {};
    std::size_t end = out.find_last_not_of('_');
    out = out.substr(start, end - start + 1);
    if (out.size() > 40) out.resize(40);
    return out;
}

void add_once(std::vector<std::string>& list, const std::string& name) {
    if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
}

struct Arguments {
    std::map<std::string, json::Value> properties;
    std::vector<std::string> required;
    std::vector<std::string> query;
    std::vector<std::string> path_params;
};

void read_parameters(const json::Value* list, Arguments& args) {
    if (!list || !list->is_array()) return;
    for (const auto& item : *list) {
        const std::string* name = text_member(item, "name");
        const std::string* in = text_member(item, "in");
        if (!name || !in || (*in != "path" && *in != "query")) continue;
        const json::Value* schema = member(item, "schema");
        args.properties[*name] = clean_schema(schema ? *schema : json::Value(nullptr));
        if (const json::Value* req = member(item, "required"); req && req->is_boolean() && req->get<bool>())
            args.required.push_back(*name);
        add_once(*in == "query" ? args.query : args.path_params, *name);
    }
}

void read_body(const json::Value& operation, Arguments& args) {
    const json::Value* body = member(operation, "requestBody");
    const json::Value* content = body ? member(*body, "content") : nullptr;
    const json::Value* media = content ? member(*content, "application/json") : nullptr;
    const json::Value* schema = media ? member(*media, "schema") : nullptr;
    if (!schema || !schema->is_object()) return;
    if (const json::Value* props = member(*schema, "properties"); props && props->is_object())
        for (const auto& [key, value] : props->items()) args.properties[key] = clean_schema(value);
    if (const json::Value* req = member(*schema, "required"); req && req->is_array())
        for (const auto& item : *req)
            if (item.is_string()) args.required.push_back(item.get<std::string>());
}

json::Value schema_of(Arguments& args) {
    json::Value properties = json::Value::object();
    for (auto& [key, value] : args.properties) properties[key] = std::move(value);
    json::Value schema = json::Value::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    std::sort(args.required.begin(), args.required.end());
    args.required.erase(std::unique(args.required.begin(), args.required.end()), args.required.end());
    if (!args.required.empty()) schema["required"] = json::string_list_json(args.required);
    return json::sorted_members(schema);
}

// Host and base path of the first server, or why not.
std::expected<std::pair<std::string, std::string>, ParseFailure> server_of(const json::Value& doc) {
    const json::Value* servers = member(doc, "servers");
    if (!servers || !servers->is_array() || servers->empty()) return std::unexpected(ParseFailure::no_https_server);
    const std::string* url = text_member(servers->front(), "url");
    if (!url || url->size() < 8 || !url->starts_with("https://")) return std::unexpected(ParseFailure::no_https_server);
    std::string_view rest = std::string_view(*url).substr(8);
    std::string_view host = rest, base;
    if (std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
        host = rest.substr(0, slash);
        base = rest.substr(slash + 1);
        while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    }
    if (host.empty()) return std::unexpected(ParseFailure::no_https_server);
    std::string lowered;
    for (char c : host) lowered += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    // A plain host name only: "@", ":", "?", "#", "%" or "\" would send the
    // calls somewhere other than the host the approval names.
    if (!is_host_name(lowered)) return std::unexpected(ParseFailure::bad_host);
    return std::pair{std::move(lowered), base.empty() ? std::string() : "/" + std::string(base)};
}

}  // namespace

std::string_view name(ParseFailure failure) {
    switch (failure) {
        case ParseFailure::not_json_object: return "not_json_object";
        case ParseFailure::not_openapi_3: return "not_openapi_3";
        case ParseFailure::no_https_server: return "no_https_server";
        case ParseFailure::bad_host: return "bad_host";
        case ParseFailure::no_operations: return "no_operations";
        case ParseFailure::too_many_operations: return "too_many_operations";
    }
    return "not_json_object";
}

bool is_host_name(std::string_view host) {
    if (host.empty() || host.size() > max_host_chars) return false;
    std::size_t start = 0;
    while (start <= host.size()) {
        std::size_t dot = host.find('.', start);
        std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return true;
}

json::Value clean_schema(const json::Value& schema) {
    json::Value out = json::Value::object();
    if (!schema.is_object()) return out;
    static const std::set<std::string, std::less<>> types = {"array", "integer", "boolean", "string", "number", "object"};
    if (const std::string* type = text_member(schema, "type"); type && types.contains(*type)) out["type"] = *type;
    if (const std::string* text = text_member(schema, "description")) out["description"] = one_line(*text, 1022);
    if (const json::Value* values = member(schema, "enum"); values && values->is_array()) {
        json::Value kept = json::Value::array();
        for (const auto& v : *values)
            if (v.is_boolean() || v.is_number() || v.is_string()) kept.push_back(v);
        if (!kept.empty()) out["enum"] = std::move(kept);
    }
    if (const json::Value* props = member(schema, "properties"); props && props->is_object()) {
        std::map<std::string, json::Value> sorted;
        for (const auto& [key, value] : props->items()) sorted[key] = clean_schema(value);
        json::Value cleaned = json::Value::object();
        for (auto& [key, value] : sorted) cleaned[key] = std::move(value);
        out["properties"] = std::move(cleaned);
    }
    return json::sorted_members(out);
}

std::expected<ParsedApi, ParseFailure> parse(std::string_view bytes, std::string_view file_name,
                                             std::string_view api_id) {
    auto read = json::parse(bytes);
    if (!read || !read->is_object()) return std::unexpected(ParseFailure::not_json_object);
    const json::Value& doc = *read;
    const std::string* version = text_member(doc, "openapi");
    if (!version || !version->starts_with('3')) return std::unexpected(ParseFailure::not_openapi_3);

    ParsedApi api;
    if (const json::Value* info = member(doc, "info"))
        if (const std::string* title = text_member(*info, "title")) api.name = fit(*title, max_name_chars);
    if (api.name.empty()) api.name = name_from_file(file_name);
    if (api.name.empty()) return std::unexpected(ParseFailure::not_openapi_3);

    auto server = server_of(doc);
    if (!server) return std::unexpected(server.error());
    api.host = std::move(server->first);
    const std::string& base = server->second;

    const json::Value* paths = member(doc, "paths");
    if (!paths || !paths->is_object()) return std::unexpected(ParseFailure::no_operations);
    std::map<std::string, const json::Value*> sorted_paths;
    for (const auto& [key, value] : paths->items()) sorted_paths[key] = &value;

    std::string prefix = "openapi_";
    for (char c : api_id.substr(0, 8)) prefix += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    prefix += '_';
    std::set<std::string> taken;
    for (const auto& [key, item] : sorted_paths) {
        if (!key.starts_with('/') || !item->is_object()) continue;
        for (std::string_view method : methods) {
            const json::Value* op = member(*item, method);
            if (!op || !op->is_object()) continue;
            const std::string full = base + key;
            const std::string* operation_id = text_member(*op, "operationId");
            std::string slug = slug_of(operation_id ? *operation_id : std::string(method) + "_" + full);
            if (slug.empty()) continue;
            std::string tool_name = prefix + slug;
            for (int n = 2; taken.contains(tool_name); ++n) tool_name = prefix + slug + "_" + std::to_string(n);

            std::string label;
            if (const std::string* summary = text_member(*op, "summary"); summary && !blank(*summary)) label = *summary;
            else if (operation_id) label = *operation_id;
            else label = std::string(method) + " " + full;
            std::string description = label;
            if (const std::string* d = text_member(*op, "description"); d && !blank(*d)) description += ". " + *d;

            Arguments args;
            read_parameters(member(*item, "parameters"), args);
            read_parameters(member(*op, "parameters"), args);
            read_body(*op, args);
            json::Value schema = schema_of(args);
            if (json::dump(schema).size() > max_schema_bytes) continue;

            taken.insert(tool_name);
            api.operations.push_back(Operation{tool_name, one_line(api.name + ": " + label, 78),
                                               one_line(description, 1022), std::move(schema), std::string(method),
                                               full, std::move(args.query), std::move(args.path_params)});
        }
    }
    if (api.operations.empty()) return std::unexpected(ParseFailure::no_operations);
    if (api.operations.size() > max_operations) return std::unexpected(ParseFailure::too_many_operations);
    return api;
}

json::Value to_json(const Operation& op) {
    json::Value out = json::Value::object();
    out["name"] = op.name;
    out["title"] = op.title;
    out["description"] = op.description;
    out["parameters"] = op.parameters;
    out["method"] = op.method;
    out["path"] = op.path;
    out["query"] = json::string_list_json(op.query);
    out["pathParams"] = json::string_list_json(op.path_params);
    return out;
}

std::string record_text(const ParsedApi& api) {
    json::Value out = json::Value::object();
    out["name"] = api.name;
    out["host"] = api.host;
    json::Value ops = json::Value::array();
    for (const auto& op : api.operations) ops.push_back(to_json(op));
    out["operations"] = std::move(ops);
    return json::dump(out);
}

namespace {

// The values of a record in key order, from its object or its array form;
// none when a key is missing.
std::optional<std::vector<const json::Value*>> fields(const json::Value& value,
                                                      std::span<const std::string_view> keys) {
    std::vector<const json::Value*> out;
    if (value.is_array()) {
        if (value.size() != keys.size()) return std::nullopt;
        for (const auto& v : value) out.push_back(&v);
        return out;
    }
    if (!value.is_object()) return std::nullopt;
    for (std::string_view key : keys) {
        const json::Value* v = member(value, key);
        if (!v) return std::nullopt;
        out.push_back(v);
    }
    return out;
}

std::optional<std::vector<std::string>> names(const json::Value& value) {
    auto list = json::read_string_list(value);
    if (!list) return std::nullopt;
    return std::move(*list);
}

std::optional<Operation> read_operation(const json::Value& value) {
    static constexpr std::array<std::string_view, 8> keys = {"name", "title", "description", "parameters",
                                                             "method", "path", "query", "pathParams"};
    auto f = fields(value, keys);
    if (!f) return std::nullopt;
    const auto& v = *f;
    for (int i : {0, 1, 2, 4, 5})
        if (!v[i]->is_string()) return std::nullopt;
    auto query = names(*v[6]);
    auto path_params = names(*v[7]);
    if (!query || !path_params) return std::nullopt;
    return Operation{v[0]->get<std::string>(), v[1]->get<std::string>(), v[2]->get<std::string>(), *v[3],
                     v[4]->get<std::string>(), v[5]->get<std::string>(), std::move(*query), std::move(*path_params)};
}

}  // namespace

std::vector<Operation> read_operations(std::string_view spec_json) {
    static constexpr std::array<std::string_view, 3> keys = {"name", "host", "operations"};
    auto value = json::parse(spec_json);
    if (!value) return {};
    auto f = fields(*value, keys);
    if (!f || !(*f)[0]->is_string() || !(*f)[1]->is_string() || !(*f)[2]->is_array()) return {};
    std::vector<Operation> out;
    for (const auto& item : *(*f)[2]) {
        auto op = read_operation(item);
        if (!op) return {};
        out.push_back(std::move(*op));
    }
    return out;
}

}  // namespace tolvar::openapi
