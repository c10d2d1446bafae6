#include "chat/interview.h"

#include <array>

#include <fmt/format.h>

namespace tolvar::chat::interview {

namespace {
constexpr std::array<std::string_view, 7> topic_texts = {"about_you", "work_study", "people",   "routines",
                                                         "preferences", "personality", "goals"};

json::Parsed<InterviewTopic> read_topic(const json::Value& v) {
    std::string text;
    if (v.is_string()) text = v.get<std::string>();
    else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) text = v.begin().key();
    else return std::unexpected(json::invalid_type(v, "enum InterviewTopic"));
    if (auto t = topic_from_text(text)) return *t;
    std::string expected;
    for (auto t : topic_texts) expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", t);
    return std::unexpected(json::JsonError{fmt::format("unknown variant `{}`, expected one of {}", text, expected)});
}

json::Parsed<std::vector<InterviewTopic>> read_topics(const json::Value& v) {
    if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
    std::vector<InterviewTopic> out;
    for (const auto& item : v) {
        auto t = read_topic(item);
        if (!t) return std::unexpected(t.error());
        out.push_back(*t);
    }
    return out;
}

json::Value topics_json(const std::vector<InterviewTopic>& topics) {
    json::Value out = json::Value::array();
    for (auto t : topics) out.push_back(std::string(text_of(t)));
    return out;
}
}  // namespace

std::string_view text_of(InterviewTopic topic) { return topic_texts[static_cast<std::size_t>(topic)]; }

std::optional<InterviewTopic> topic_from_text(std::string_view text) {
    for (std::size_t i = 0; i < topic_texts.size(); ++i)
        if (topic_texts[i] == text) return static_cast<InterviewTopic>(i);
    return std::nullopt;
}

json::Value to_json(const InterviewProgress& p) {
    json::Value out = json::Value::object();
    out["done"] = topics_json(p.done);
    out["blocked"] = topics_json(p.blocked);
    json::Value counts = json::Value::object();
    for (const auto& [topic, count] : p.counts) counts[std::string(text_of(topic))] = count;
    out["counts"] = counts;
    out["current"] = p.current ? json::Value(std::string(text_of(*p.current))) : json::Value(nullptr);
    out["question"] = p.question ? json::Value(*p.question) : json::Value(nullptr);
    json::Value saved = json::Value::array();
    for (const auto& s : p.saved) {
        json::Value entry = json::Value::object();
        entry["topic"] = std::string(text_of(s.topic));
        entry["memoryId"] = s.memory_id;
        saved.push_back(entry);
    }
    out["saved"] = saved;
    if (p.completed_once) out["completedOnce"] = true;
    return out;
}

json::Parsed<InterviewProgress> read_progress(const json::Value& v) {
    if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct InterviewProgress"));
    InterviewProgress p;
    auto done = json::required_member(v, "done");
    if (!done) return std::unexpected(done.error());
    auto done_topics = read_topics(**done);
    if (!done_topics) return std::unexpected(done_topics.error());
    p.done = std::move(*done_topics);
    auto blocked = json::required_member(v, "blocked");
    if (!blocked) return std::unexpected(blocked.error());
    auto blocked_topics = read_topics(**blocked);
    if (!blocked_topics) return std::unexpected(blocked_topics.error());
    p.blocked = std::move(*blocked_topics);
    if (auto it = v.find("counts"); it != v.end()) {
        if (!it->is_object()) return std::unexpected(json::invalid_type(*it, "a map"));
        for (auto c = it->begin(); c != it->end(); ++c) {
            auto topic = read_topic(json::Value(c.key()));
            if (!topic) return std::unexpected(topic.error());
            if (!c.value().is_number_unsigned() || c.value().get<std::uint64_t>() > UINT32_MAX)
                return std::unexpected(json::invalid_type(c.value(), "u32"));
            p.counts[*topic] = static_cast<std::uint32_t>(c.value().get<std::uint64_t>());
        }
    }
    if (auto it = v.find("current"); it != v.end() && !it->is_null()) {
        auto topic = read_topic(*it);
        if (!topic) return std::unexpected(topic.error());
        p.current = *topic;
    }
    auto question = json::optional_string(v, "question");
    if (!question) return std::unexpected(question.error());
    p.question = std::move(*question);
    auto saved = json::required_member(v, "saved");
    if (!saved) return std::unexpected(saved.error());
    if (!(*saved)->is_array()) return std::unexpected(json::invalid_type(**saved, "a sequence"));
    for (const auto& entry : **saved) {
        if (!entry.is_object()) return std::unexpected(json::invalid_type(entry, "struct InterviewSaved"));
        auto topic_value = json::required_member(entry, "topic");
        if (!topic_value) return std::unexpected(topic_value.error());
        auto topic = read_topic(**topic_value);
        if (!topic) return std::unexpected(topic.error());
        auto memory_id = json::required_string(entry, "memoryId");
        if (!memory_id) return std::unexpected(memory_id.error());
        p.saved.push_back({*topic, std::move(*memory_id)});
    }
    auto completed = json::optional_bool(v, "completedOnce");
    if (!completed) return std::unexpected(completed.error());
    p.completed_once = completed->value_or(false);
    return p;
}

}  // namespace tolvar::chat::interview
