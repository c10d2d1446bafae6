#include "models/tool_marks.h"

#include <cmath>
#include <cstdlib>

#include "core_error.h"
#include "json.h"
#include "models/catalogue.h"

namespace tolvar::models {

extern const EmbeddedFile embedded_tool_marks[];

namespace {

json::Parsed<MarkEntry> read_entry(const json::Value& v) {
    if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct MarkEntry"));
    MarkEntry e;
    e.model = TRY(json::required_string(v, "model"));
    e.passed = TRY(json::required_bool(v, "passed"));
    e.score = static_cast<float>(TRY(json::required_f64(v, "score")));
    e.cases_passed = TRY(json::required_u64(v, "cases_passed"));
    e.cases_total = TRY(json::required_u64(v, "cases_total"));
    if (auto failed = v.find("failed_cases"); failed != v.end()) {
        if (!failed->is_array()) return std::unexpected(json::invalid_type(*failed, "a sequence"));
        for (const auto& name : *failed) {
            if (!name.is_string()) return std::unexpected(json::invalid_type(name, "a string"));
            e.failed_cases.push_back(name.get<std::string>());
        }
    }
    e.date = TRY(json::required_string(v, "date"));
    e.engine_build = TRY(json::required_string(v, "engine_build"));
    return e;
}

bool is_chat_row(std::string_view id) {
    for (const auto& row : catalogue::chat_rows())
        if (row.id == id) return true;
    return false;
}

bool entry_holds(const MarkEntry& e) {
    if (!is_chat_row(e.model) || e.cases_total == 0 || e.cases_passed > e.cases_total) return false;
    if (!(e.score >= 0.0f && e.score <= 1.0f)) return false;
    const float ratio = static_cast<float>(e.cases_passed) / static_cast<float>(e.cases_total);
    if (!(std::fabs(e.score - ratio) < 0.001f)) return false;
    if (e.failed_cases.size() != e.cases_total - e.cases_passed) return false;
    return !e.passed || e.cases_passed >= 7;
}

}  // namespace

MarksMap load_marks(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc || !doc->is_object()) return {};
    auto version = json::required_u64(*doc, "version");
    auto cases_version = json::required_u64(*doc, "cases_version");
    auto results = doc->find("results");
    if (!version || !cases_version || results == doc->end() || !results->is_array()) return {};
    if (*version != 1 || *cases_version != 1) return {};
    MarksMap marks;
    for (const auto& element : *results) {
        auto entry = read_entry(element);
        if (!entry || !entry_holds(*entry) || marks.contains(entry->model)) return {};
        std::string id = entry->model;
        marks.emplace(std::move(id), std::move(*entry));
    }
    return marks;
}

const MarksMap& shipped_marks() {
    static const MarksMap marks = load_marks(embedded_tool_marks[0].bytes);
    return marks;
}

const MarksMap& process_marks() {
    static const MarksMap marks = [] {
        auto out = shipped_marks();
#ifdef TOLVAR_TEST_HOOKS
        if (const char* ids = std::getenv("TOLVAR_TEST_TOOL_MARKS")) {
            std::string_view rest(ids);
            while (!rest.empty()) {
                auto comma = rest.find(',');
                std::string id(rest.substr(0, comma));
                if (!id.empty()) out[id] = MarkEntry{.model = id, .passed = true};
                rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            }
        }
#endif
        return out;
    }();
    return marks;
}

bool MeasuredMarks::passed(std::string_view model_id) const {
    auto it = marks_.find(model_id);
    return it != marks_.end() && it->second.passed;
}

}  // namespace tolvar::models
