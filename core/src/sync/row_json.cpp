/*
 * Turns a synced row into the JSON that travels or waits, and reads such JSON back. A live row
 * becomes one entry per stamped lane, each with its stamp and columns, and a deletion becomes a
 * single stamp under "deleted". Both directions share one stamp form: the packed clock as decimal
 * text beside the device. Reading checks the shape and the value types and answers with a text
 * saying what was wrong.
 */
#include "sync/row_json.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "sync/sqlite_store.h"

namespace tolvar::sync::row_json {

using merge::IncomingRow;
using merge::Stamp;
using merge::StoredRow;
using merge::Value;

namespace {

// Packs milliseconds above a 16-bit counter: 1000 ms with counter 5 gives 1000 * 65536 + 5, so
// "65536005". A time at or past ms_limit is written as "0".
std::string hlc_text(const Stamp& s) {
    if (s.ms >= sqlite_store::ms_limit) return "0";
    return std::to_string((s.ms << 16) | s.counter);
}

json::Value stamp_json(const Stamp& s) { return {{"hlc", hlc_text(s)}, {"dev", s.dev}}; }

json::Value value_json(const Value& v) {
    if (auto* i = v.integer()) return *i;
    if (auto* t = v.text()) return *t;
    if (auto* e = v.entries()) return merge::note_json(*e);
    return nullptr;
}

// Undoes hlc_text: "65536005" reads as 1000 ms, counter 5. One leading plus sign is accepted; an
// empty text or a negative number gives none.
std::optional<Stamp> read_stamp(const json::Value& v) {
    if (!v.is_object() || !v.contains("hlc") || !v["hlc"].is_string() || !v.contains("dev") || !v["dev"].is_string())
        return std::nullopt;
    std::string text = v["hlc"].get<std::string>();
    std::string_view digits = text;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    std::int64_t packed = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), packed);
    // from_chars stops at the first character that is no digit, so "12x" is caught by comparing
    // the end, and a number too large for 64 bits by the error code.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || packed < 0) return std::nullopt;
    return Stamp{v["dev"].get<std::string>(), static_cast<std::uint64_t>(packed) >> 16,
                 static_cast<std::uint32_t>(packed & 0xFFFF)};
}

}  // namespace

json::Value to_json(const IncomingRow& row) {
    json::Value out{{"tbl", row.table->name}, {"pk", row.pk}, {"lanes", json::Value::object()}};
    if (const auto* live = row.live()) {
        const auto lanes = merge::merge_lanes(*row.table);
        std::map<std::string, json::Value> by_lane;
        // Key and insert-only columns belong to no lane, so they ride once, with the first stamped
        // lane. A table without lanes of its own starts as done and gets only what merge_lanes
        // lists.
        bool fixed_written = row.table->lanes.empty();
        for (std::size_t i = 0; i < lanes.size(); ++i) {
            json::Value cols = json::Value::object();
            std::vector<std::string_view> names(lanes[i].columns);
            if (!fixed_written && live->stamps.contains(lanes[i].name)) {
                fixed_written = true;
                names.insert(names.begin(), row.table->insert_only.begin(), row.table->insert_only.end());
                names.insert(names.begin(), row.table->key.begin(), row.table->key.end());
                // A lane that arrived unstamped (an earlier build's, its
                // values riding with the key) rides here too: dropped, the
                // row kept waiting for its owner lost them.
                for (const auto& other : lanes)
                    if (!live->stamps.contains(other.name))
                        names.insert(names.end(), other.columns.begin(), other.columns.end());
            }
            std::sort(names.begin(), names.end());
            // A column the row does not hold is left out rather than written as null, so the
            // reader can tell the two apart.
            for (auto c : names)
                if (auto* v = live->cols.get(c)) cols[std::string(c)] = value_json(*v);
            auto stamp = live->stamps.find(lanes[i].name);
            if (stamp == live->stamps.end()) continue;
            auto lane = stamp_json(stamp->second);
            lane["cols"] = std::move(cols);
            by_lane.emplace(lanes[i].name, std::move(lane));
        }
        for (auto& [name, lane] : by_lane) out["lanes"][name] = std::move(lane);
    } else {
        out["deleted"] = stamp_json(std::get<Stamp>(row.body));
    }
    return out;
}

std::expected<IncomingRow, std::string> from_json(const json::Value& v) {
    if (!v.is_object() || !v.contains("tbl") || !v["tbl"].is_string() || !v.contains("pk") || !v["pk"].is_string())
        return std::unexpected(std::string("a row needs \"tbl\" and \"pk\""));
    const auto tbl = v["tbl"].get<std::string>();
    const auto pk = v["pk"].get<std::string>();
    const auto* spec = registry::table(tbl);
    if (!spec) return std::unexpected(tbl + " is not a synced table");
    // A deletion wins over lanes: when both are present the lanes are not read.
    if (v.contains("deleted")) {
        auto stamp = read_stamp(v["deleted"]);
        if (!stamp) return std::unexpected("invalid tombstone hlc " + json::dump(v["deleted"]));
        return IncomingRow::deletion(*spec, pk, *stamp);
    }
    StoredRow row;
    if (v.contains("lanes") && v["lanes"].is_object())
        for (const auto& [lane, body] : v["lanes"].items()) {
            auto stamp = read_stamp(body);
            if (!stamp) {
                // A lane that is no object has no hlc member to name: the lane itself is shown.
                const auto& hlc = body.is_object() ? body.value("hlc", json::Value()) : body;
                return std::unexpected("invalid lane hlc " + json::dump(hlc));
            }
            // The stamp is kept even when the lane brings no "cols" object, so a lane can arrive
            // with a stamp and no values.
            row.set_lane_stamp(lane, *stamp);
            if (!body.contains("cols") || !body["cols"].is_object()) continue;
            // Columns of all lanes land in one flat set, so a name given in two lanes keeps the
            // value read last. Fractions, booleans, arrays and objects end the reading with an
            // error.
            for (const auto& [column, value] : body["cols"].items()) {
                if (value.is_null()) row.cols.insert_or_assign(column, Value{});
                else if (value.is_number_integer()) row.cols.insert_or_assign(column, Value(value.get<std::int64_t>()));
                else if (value.is_string()) row.cols.insert_or_assign(column, Value(value.get<std::string>()));
                else return std::unexpected(column + " holds a value that is not null, an integer or a string");
            }
        }
    return *IncomingRow::row(tbl, pk, std::move(row));
}

}  // namespace tolvar::sync::row_json
