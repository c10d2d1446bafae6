#include "memory/chat_import.h"

#include <algorithm>
#include <tuple>

#include "utf8.h"

namespace tolvar::memory::chat_import {

namespace {

bool blank(std::string_view text) { return utf8::trim(text).empty(); }

const json::Value* member(const json::Value& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

bool is_string(const json::Value* v, std::string_view text) { return v && v->is_string() && v->get_ref<const std::string&>() == text; }

std::vector<std::string> mapping_turns(const json::Value& mapping) {
    std::vector<std::tuple<double, std::string, std::string>> kept;
    for (auto it = mapping.begin(); it != mapping.end(); ++it) {
        const json::Value* message = member(it.value(), "message");
        if (!message || !message->is_object()) continue;
        const json::Value* author = member(*message, "author");
        if (!author || !is_string(member(*author, "role"), "user")) continue;
        const json::Value* time = member(*message, "create_time");
        const double at = time && time->is_number() ? time->get<double>() : 0.0;
        const json::Value* content = member(*message, "content");
        const json::Value* parts = content ? member(*content, "parts") : nullptr;
        if (!parts || !parts->is_array()) continue;
        std::string text;
        bool first = true;
        for (const auto& part : *parts) {
            if (!part.is_string()) continue;
            if (!first) text += '\n';
            text += part.get_ref<const std::string&>();
            first = false;
        }
        if (blank(text)) continue;
        kept.emplace_back(at, it.key(), std::move(text));
    }
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
        return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
    });
    std::vector<std::string> turns;
    for (auto& k : kept) turns.push_back(std::move(std::get<2>(k)));
    return turns;
}

std::vector<std::string> message_list_turns(const json::Value& messages) {
    std::vector<std::string> turns;
    for (const auto& m : messages) {
        if (!m.is_object() || !is_string(member(m, "sender"), "human")) continue;
        const json::Value* text = member(m, "text");
        if (text && text->is_string() && !blank(text->get_ref<const std::string&>())) {
            turns.push_back(text->get<std::string>());
            continue;
        }
        const json::Value* content = member(m, "content");
        if (!content || !content->is_array()) continue;
        std::string joined;
        bool first = true;
        for (const auto& piece : *content) {
            const json::Value* piece_text = member(piece, "text");
            if (!is_string(member(piece, "type"), "text") || !piece_text || !piece_text->is_string() ||
                piece_text->get_ref<const std::string&>().empty())
                continue;
            if (!first) joined += '\n';
            joined += piece_text->get_ref<const std::string&>();
            first = false;
        }
        if (!joined.empty()) turns.push_back(std::move(joined));
    }
    return turns;
}

}  // namespace

std::optional<Conversation> parse_one(const json::Value& value) {
    if (!value.is_object()) return std::nullopt;
    std::vector<std::string> turns;
    if (const json::Value* mapping = member(value, "mapping"); mapping && mapping->is_object()) turns = mapping_turns(*mapping);
    if (turns.empty()) {
        const json::Value* messages = member(value, "chat_messages");
        if (!messages || !messages->is_array()) return std::nullopt;
        turns = message_list_turns(*messages);
        if (turns.empty()) return std::nullopt;
    }
    std::string title = "Untitled";
    for (std::string_view key : {"title", "name"}) {
        const json::Value* t = member(value, key);
        if (t && t->is_string() && !blank(t->get_ref<const std::string&>())) {
            title = t->get<std::string>();
            break;
        }
    }
    return Conversation{std::move(title), std::move(turns)};
}

bool append_transcript(std::string& transcript, const Conversation& conversation) {
    std::string piece = "## " + conversation.title + "\n\n";
    for (const auto& turn : conversation.turns) piece += turn + "\n\n";
    if (transcript.size() + piece.size() > transcript_cap) return false;
    transcript += piece;
    return true;
}

}  // namespace tolvar::memory::chat_import
