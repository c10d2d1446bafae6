#include "models/projector_verdict.h"

#include <fstream>
#include <iterator>

#include "durable_file.h"
#include "json.h"

namespace fs = std::filesystem;

namespace tolvar::models::projector_verdict {
namespace {

// The file's size and modification time, or nothing when it cannot be read.
std::optional<std::pair<std::uint64_t, std::int64_t>> identity(const fs::path& projector) {
    std::error_code ec;
    const auto size = fs::file_size(projector, ec);
    if (ec) return std::nullopt;
    const auto written = fs::last_write_time(projector, ec);
    if (ec) return std::nullopt;
    return std::pair{static_cast<std::uint64_t>(size),
                     static_cast<std::int64_t>(written.time_since_epoch().count())};
}

}  // namespace

fs::path path_for(const fs::path& projector) {
    auto out = projector;
    out += ".verdict";
    return out;
}

std::optional<Verdict> read(const fs::path& projector) {
    const auto now = identity(projector);
    if (!now) return std::nullopt;
    std::ifstream in(path_for(projector), std::ios::binary);
    if (!in) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto doc = json::parse(text);
    if (!doc || !doc->is_object()) return std::nullopt;
    const auto size = doc->find("size");
    const auto mtime = doc->find("mtime");
    const auto sees = doc->find("sees");
    const auto reason = doc->find("reason");
    if (size == doc->end() || !size->is_number_unsigned() || mtime == doc->end() || !mtime->is_number_integer() ||
        sees == doc->end() || !sees->is_boolean() || (reason != doc->end() && !reason->is_string()))
        return std::nullopt;
    if (size->get<std::uint64_t>() != now->first || mtime->get<std::int64_t>() != now->second) return std::nullopt;
    return Verdict{sees->get<bool>(), reason == doc->end() ? std::string() : reason->get<std::string>()};
}

void write(const fs::path& projector, const Verdict& verdict) {
    const auto now = identity(projector);
    if (!now) return;
    json::Value v = json::Value::object();
    v["size"] = now->first;
    v["mtime"] = now->second;
    v["sees"] = verdict.sees;
    if (!verdict.sees) v["reason"] = verdict.reason;
    (void)durable_file::replace(path_for(projector), json::dump(v), {.mode = 0666});
}

bool refused(const fs::path& projector) {
    const auto verdict = read(projector);
    return verdict && !verdict->sees;
}

}  // namespace tolvar::models::projector_verdict
