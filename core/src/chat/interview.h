// InterviewProgress: the progress record of the get-to-know-you interview
// and its JSON form (the form the settings store keeps under "interview").
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"

namespace tolvar::chat::interview {

enum class InterviewTopic { about_you, work_study, people, routines, preferences, personality, goals };

std::string_view text_of(InterviewTopic topic);
std::optional<InterviewTopic> topic_from_text(std::string_view text);

struct InterviewSaved {
    InterviewTopic topic{};
    std::string memory_id;
    friend bool operator==(const InterviewSaved&, const InterviewSaved&) = default;
};

struct InterviewProgress {
    std::vector<InterviewTopic> done;
    std::vector<InterviewTopic> blocked;
    std::map<InterviewTopic, std::uint32_t> counts;
    std::optional<InterviewTopic> current;
    std::optional<std::string> question;
    std::vector<InterviewSaved> saved;
    bool completed_once = false;
    friend bool operator==(const InterviewProgress&, const InterviewProgress&) = default;
};

json::Value to_json(const InterviewProgress& progress);
json::Parsed<InterviewProgress> read_progress(const json::Value& value);

}  // namespace tolvar::chat::interview
