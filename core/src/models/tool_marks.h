// Tool marks: the shipped record of which catalogue models passed the
// tool-calling test, read and checked once per process. The tool registry
// asks it before it offers tools to a local model.
//
// Rule: a marks file that breaks any check counts as no marks at all, so no
// model is offered tools on the strength of a bad file.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tools/marks.h"

namespace tolvar::models {

struct MarkEntry {
    std::string model;
    bool passed = false;
    float score = 0;
    std::uint64_t cases_passed = 0;
    std::uint64_t cases_total = 0;
    std::vector<std::string> failed_cases;
    std::string date;
    std::string engine_build;
};

using MarksMap = std::map<std::string, MarkEntry, std::less<>>;

// The checked entries of a marks text; empty when any check fails.
MarksMap load_marks(std::string_view text);
// The shipped marks, loaded on first use.
const MarksMap& shipped_marks();
// The marks this process goes by: the shipped ones, and in test builds the
// ids TOLVAR_TEST_TOOL_MARKS lists (comma-separated) as passed, so the
// model views and the tool registry agree.
const MarksMap& process_marks();

class MeasuredMarks : public tools::ToolMarks {
public:
    explicit MeasuredMarks(MarksMap marks) : marks_(std::move(marks)) {}
    bool passed(std::string_view model_id) const override;
    const MarksMap& marks() const { return marks_; }

private:
    MarksMap marks_;
};

}  // namespace tolvar::models
