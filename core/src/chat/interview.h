// chat::interview: the get-to-know-you interview's seven topics, the two
// prompt texts a question is asked with, the checks a generated question
// must pass, and the interview's records with their JSON forms (the
// progress is what the settings store keeps under "interview").
//
// One rule: a question never pretends to know the person better than the
// known text says; one that does is swapped for the topic's fixed question.
// Everything here is pure and keeps no state.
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

// What the model is told to ask about, and the question shown when the
// model's own is refused.
std::string_view topic_prompt(InterviewTopic topic);
std::string_view fixed_question(InterviewTopic topic);

// One asked and answered pair, given by the page.
struct InterviewExchange {
    std::string question;
    std::string answer;
    friend bool operator==(const InterviewExchange&, const InterviewExchange&) = default;
};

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

// Topics are written as their names and read from a name or from an
// object whose one member is a name holding null. Records are read from an
// object or from an array of their members in order.
json::Value to_json(InterviewTopic topic);
json::Value to_json(const InterviewExchange& exchange);
json::Value to_json(const InterviewSaved& saved);
json::Value to_json(const InterviewProgress& progress);
json::Parsed<InterviewTopic> read_topic(const json::Value& value);
json::Parsed<InterviewExchange> read_exchange(const json::Value& value);
json::Parsed<std::vector<InterviewExchange>> read_exchanges(const json::Value& value);
json::Parsed<InterviewSaved> read_saved(const json::Value& value);
json::Parsed<InterviewProgress> read_progress(const json::Value& value);

// The system text of one question; `known` is the person's stored facts as
// the caller lists them (absent, blank or "Nothing is known yet." is none).
std::string system_prompt(InterviewTopic topic, std::optional<std::string_view> known);
// The user text: the last three exchanges of this topic, oldest first.
std::string user_turn(const std::vector<InterviewExchange>& exchanges);

// The question in a model's reply, stripped of labels and quotes; none
// without a "?" or outside 5..240 bytes.
std::optional<std::string> clean_question(std::string_view reply);
// Written as if the person spoke ("I'm ...", "My name is ...").
bool speaks_as_person(std::string_view question);
// "You told me ..." about something the known text does not hold.
bool claims_unstored_memory(std::string_view question, std::optional<std::string_view> known);
// "Hi Sam!" or "Sam, ..." with a name the known text never gives.
bool greets_by_unstored_name(std::string_view question, std::optional<std::string_view> known);
// The question to show for a reply: the cleaned one, the topic's fixed
// question when a check refuses it, or none.
std::optional<std::string> accepted_question(std::string_view reply, InterviewTopic topic,
                                             std::optional<std::string_view> known);

}  // namespace tolvar::chat::interview
