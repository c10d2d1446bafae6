// OpenAPI import: the reader of an OpenAPI 3 document, the schema cleaning
// of every argument, and the stored record of table `api` (writing and
// reading it back).
//
// One rule: the host is read once, here, and must be a plain host name;
// everything else of the document is untrusted text kept only so the tools
// can be offered again after a restart.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"

namespace tolvar::openapi {

inline constexpr std::size_t max_name_chars = 60;
inline constexpr std::size_t max_operations = 40;
inline constexpr std::size_t max_schema_bytes = 20'000;
inline constexpr std::size_t max_host_chars = 253;

struct Operation {
    std::string name;
    std::string title;
    std::string description;
    json::Value parameters;
    std::string method;
    std::string path;
    std::vector<std::string> query;
    std::vector<std::string> path_params;
};

struct ParsedApi {
    std::string name;
    std::string host;
    std::vector<Operation> operations;
};

enum class ParseFailure : std::uint8_t {
    not_json_object,
    not_openapi_3,
    no_https_server,
    bad_host,
    no_operations,
    too_many_operations,
};
std::string_view name(ParseFailure failure);

// file_name: the picked file's last path component, used when the document
// has no usable title; api_id: the new row's id (its first 8 characters go
// into every tool name).
std::expected<ParsedApi, ParseFailure> parse(std::string_view bytes, std::string_view file_name,
                                             std::string_view api_id);

// The schema subset kept for an argument; always an object.
json::Value clean_schema(const json::Value& schema);

// Letters, digits and hyphens in dot-separated labels of 1 to 63 bytes, no
// label starting or ending with a hyphen, at most 253 bytes in all.
bool is_host_name(std::string_view host);

// The record as stored in `spec_json`: compact, members in the record's order.
json::Value to_json(const Operation& operation);
std::string record_text(const ParsedApi& api);
// The operations of a stored record; none when it does not read.
std::vector<Operation> read_operations(std::string_view spec_json);

}  // namespace tolvar::openapi
