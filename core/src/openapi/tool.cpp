#include "openapi/tool.h"

#include <fmt/format.h>

#include <chrono>
#include <map>

#include "egress/requests.h"
#include "tools/untrusted.h"
#include "utf8.h"

namespace tolvar::openapi {

namespace {

using tools::untrusted::one_line;
using namespace std::chrono_literals;

json::Value object_of(const json::Value& arguments) {
    return arguments.is_object() ? arguments : json::Value::object();
}

std::string argument_text(const json::Value& value) {
    return value.is_string() ? value.get<std::string>() : json::dump(value);
}

bool listed(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

tools::ToolSpec spec_of(std::string_view api_id, const Operation& op) {
    tools::ToolSpec spec;
    spec.source = tools::ToolSource::open_api(std::string(api_id));
    spec.name = op.name;
    spec.title = op.title;
    spec.description = op.description;
    spec.platforms = {tools::Platform::mac, tools::Platform::windows, tools::Platform::linux_, tools::Platform::ios,
                      tools::Platform::android};
    spec.parameters = op.parameters;
    spec.effect = tools::Effect::write;
    return spec;
}

egress::Fetched<> Collect::chunk(std::string_view bytes) {
    if (body.size() + bytes.size() > max_answer_bytes) {
        too_large = true;
        return std::unexpected(egress::FetchError::Stopped);
    }
    body.append(bytes);
    return {};
}

OpenApiTool::OpenApiTool(std::string api_id, std::string api_name, std::string host, Operation operation,
                         egress::SharedTransport transport)
    : spec_(spec_of(api_id, operation)),
      api_name_(std::move(api_name)),
      host_(std::move(host)),
      op_(std::move(operation)),
      transport_(std::move(transport)) {}

std::string OpenApiTool::describe(const json::Value& arguments) const {
    return one_line(fmt::format("Send {} to {} with {}", one_line(op_.title, 60), host_, json::dump(arguments)), 200);
}

std::string OpenApiTool::address(const json::Value& arguments) const {
    const json::Value args = object_of(arguments);
    std::string path = op_.path;
    for (const auto& name : op_.path_params) {
        auto it = args.find(name);
        if (it == args.end()) continue;
        const std::string placeholder = "{" + name + "}";
        const std::string value = egress::percent_encode(argument_text(*it));
        for (std::size_t at = path.find(placeholder); at != std::string::npos;
             at = path.find(placeholder, at + value.size()))
            path.replace(at, placeholder.size(), value);
    }
    std::string query;
    for (const auto& name : op_.query) {
        auto it = args.find(name);
        if (it == args.end()) continue;
        query += query.empty() ? "?" : "&";
        query += egress::percent_encode(name) + "=" + egress::percent_encode(argument_text(*it));
    }
    return "https://" + host_ + path + query;
}

std::string OpenApiTool::body(const json::Value& arguments) const {
    std::string method;
    for (char c : op_.method) method += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (method == "get" || method == "delete" || method == "head") return {};
    std::map<std::string, const json::Value*> sorted;
    const json::Value args = object_of(arguments);
    for (const auto& [key, value] : args.items())
        if (!listed(op_.path_params, key) && !listed(op_.query, key)) sorted[key] = &value;
    json::Value out = json::Value::object();
    for (const auto& [key, value] : sorted) out[key] = *value;
    return json::dump(out);
}

std::string_view failure_text(egress::FetchError error) {
    using egress::FetchError;
    switch (error) {
        case FetchError::NonHttpsUrl:
        case FetchError::HostNotAllowed:
        case FetchError::ProviderHost:
        case FetchError::NotLocalAddress:
        case FetchError::NameResolvesPublic:
        case FetchError::CrossHostRedirect:
        case FetchError::OffCatalogueId: return "the API's address cannot be used";
        case FetchError::TimedOut: return "the API took too long to answer";
        case FetchError::Unreachable: return "the API could not be reached";
        case FetchError::Blocked: return "connections are blocked";
        case FetchError::Declined: return "you declined the connection";
        case FetchError::Expired: return "the connection question timed out";
        case FetchError::LedgerUnwritable: return "the connection could not be recorded";
        default: return "the connection to the API failed";
    }
}

tools::RunResult OpenApiTool::run(const tools::CallContext&, const json::Value& arguments) const {
    egress::req::OpenApi call{api_name_, address(arguments), op_.method, op_.name, body(arguments), 10s, 30s, 30s};
    Collect collect;
    auto fetched = transport_->fetch(egress::Request(std::move(call)), std::nullopt, collect);
    if (collect.too_large) return std::unexpected(std::string("the API's answer was too large"));
    if (!fetched) return std::unexpected(std::string(failure_text(fetched.error())));
    const std::uint16_t status = collect.status_code.value_or(0);
    const std::string text = utf8::lossy(collect.body);
    if (status < 200 || status > 299) {
        if (utf8::trim(text).empty()) return std::unexpected(fmt::format("the API answered with an error ({})", status));
        return std::unexpected(fmt::format("the API answered with an error ({}): {}", status, one_line(text, 160)));
    }
    return tools::ToolOutput{
        text, fmt::format("{} answered ({} characters)", one_line(api_name_, 60), utf8::char_count(text))};
}

}  // namespace tolvar::openapi
