/*
 * Reads what a reply needs and writes what it produced, as free functions that share no state but
 * the connection passed in. At the start, load_turn_basics gathers one record, which chat_model
 * reads and whose assistant load_turn_skills can take. The later functions work on a message id
 * and go through a MessageStore built on the spot. TRY hands the first error straight to the
 * caller, so the order of the statements decides what a partial failure leaves behind.
 */
#include "chat/service/reply_steps.h"

#include "assistants/store.h"
#include "memory/answer_redaction.h"
#include "memory/usage.h"

#include "chat/message_store.h"
#include "chat/rows.h"
#include "chat/thread_store.h"
#include "chat/view.h"
#include "settings/store.h"
#include "skills/store.h"

namespace tolvar::chat::service {

Result<TurnBasics> load_turn_basics(db::Connection& conn, std::string_view thread_id) {
    TurnBasics basics;
    basics.thread = TRY(ThreadStore(conn).get(thread_id));
    // A thread without an assistant leaves basics.assistant empty, which chat_model skips and
    // load_turn_skills turns into the key "tolvar".
    if (basics.thread.assistant_id) {
        auto a = TRY(assistants::AssistantStore(conn).get(*basics.thread.assistant_id));
        basics.assistant = TurnAssistant{std::move(a.id), std::move(a.name), std::move(a.system_prompt),
                                         std::move(a.default_model_ref), a.params, a.memory_enabled, a.builtin,
                                         std::move(a.tools_allowed)};
    }
    settings::SettingsStore settings(conn);
    basics.privacy = TRY(settings.privacy());
    basics.default_model = TRY(settings.default_model());
    return basics;
}

// The first reference that is set decides, and the later ones are then not looked at. With the
// thread on A, its assistant on B and a default of C the result is A; without the thread's own it
// is B, and with none of the three it is nullopt.
std::optional<ModelRefView> chat_model(const TurnBasics& basics) {
    if (basics.thread.model_ref) return ModelRefView::parse(*basics.thread.model_ref);
    if (basics.assistant && basics.assistant->default_model_ref)
        return ModelRefView::parse(*basics.assistant->default_model_ref);
    if (basics.default_model) return ModelRefView::parse(*basics.default_model);
    return std::nullopt;
}

Result<std::optional<skills::TurnSkill>> load_turn_skills(db::Connection& conn,
                                                          const std::optional<TurnAssistant>& assistant,
                                                          std::string_view text) {
    const std::string key = assistant ? assistant->id : std::string("tolvar");
    auto listed = TRY(skills::SkillStore(conn).list_for_assistant(key));
    std::optional<std::vector<std::string>> allowed;
    // Stays nullopt for a built-in assistant or none at all, which differs from an empty list: a
    // custom assistant with no tools allowed passes an empty list on.
    if (assistant && !assistant->builtin) allowed = assistant->tools_allowed;
    return skills::load_for_turn(listed, text, allowed);
}

Result<> record_reply_model(db::Connection& conn, std::string_view thread_id, std::string_view reply_id,
                            std::string_view model_ref, bool thread_may_adopt) {
    TRY(MessageStore(conn).set_model_ref(reply_id, model_ref));
    if (thread_may_adopt) TRY(ThreadStore(conn).set_model_ref_if_unset(thread_id, model_ref));
    return {};
}

Result<std::optional<std::pair<ModelRefView, ModelRefView>>> find_model_switch(db::Connection& conn,
                                                                               std::string_view user_message_id,
                                                                               std::string_view model_ref) {
    auto path = TRY(MessageStore(conn).path_to(user_message_id));
    std::optional<std::string> previous;
    // Walks back from the end of the path and stops at the nearest reply with a recorded model.
    // Replies without one are passed over: with replies on A, then B, then one with no model, the
    // previous model is B.
    for (auto it = path.rbegin(); it != path.rend(); ++it)
        if (it->role == Role::assistant && it->model_ref) {
            previous = it->model_ref;
            break;
        }
    return chat::model_switch(previous ? std::optional<std::string_view>(*previous) : std::nullopt, model_ref);
}

Result<> store_reply_memories(db::Connection& conn, std::string_view reply_id,
                              const memory_bridge::MemoryContext& context) {
    MessageStore messages(conn);
    TRY(messages.set_memory_refs(reply_id, context.refs_json()));
    TRY(messages.set_memories_available(reply_id, static_cast<std::int64_t>(context.memories_available)));
    return {};
}

Result<> store_reply_memories(db::Connection& conn, std::string_view reply_id, std::string_view question,
                              const memory_bridge::MemoryContext& context, const std::vector<std::string>& used_ids,
                              bool private_chat) {
    TRY(store_reply_memories(conn, reply_id, context));
    // The refs and the count are already stored by now, for a private chat too; only the usage
    // rows are held back.
    if (private_chat) return {};
    return memory::usage::record_usage(conn, reply_id, question, used_ids, memory::usage::now_ms());
}

// Clears the reasoning and stores the given text as the answer, so that the same words do not
// stand in both places.
Result<> store_reasoning_as_content(db::Connection& conn, std::string_view reply_id, std::string_view text) {
    MessageStore messages(conn);
    TRY(messages.set_reasoning(reply_id, std::nullopt));
    TRY(messages.set_content(reply_id, text));
    return {};
}

Result<> note_answered_on_device(db::Connection& conn, std::string_view reply_id, std::string_view text) {
    return MessageStore(conn).set_notice(reply_id, std::pair<std::string, std::string>{"answered_on_device", text});
}

Result<> note_house_asleep(db::Connection& conn, std::string_view reply_id, std::string_view text) {
    return MessageStore(conn).set_notice(reply_id, std::pair<std::string, std::string>{"house_asleep", text});
}

Result<> store_document_sources(db::Connection& conn, std::string_view reply_id, std::string_view sources_json) {
    return MessageStore(conn).set_document_sources(reply_id, sources_json);
}

// Finishing consumes the batcher, so the caller moves it in and gives it up with this call,
// whether or not the finish succeeds.
Result<> flush_reply_as_error(db::Connection& conn, StreamBatcher batcher) {
    return std::move(batcher).finish(conn, FinishStats{"error"}, StreamBatcher::Clock::now());
}

// The redaction must come second: it works on the stored reply, and text still held in the batcher
// would be written after it and survive.
Result<> flush_reply_as_error_and_redact(db::Connection& conn, StreamBatcher batcher, std::string_view reply_id) {
    TRY(flush_reply_as_error(conn, std::move(batcher)));
    TRY(memory::redact_answer(conn, reply_id));
    return {};
}

// Deleting no rows is no error, so this may run for a reply without usage or run twice.
Result<> clear_reply_usage(db::Connection& conn, std::string_view reply_id) {
    TRY(rows::execute(conn, "DELETE FROM memory_usage WHERE message_id = ?1", reply_id));
    return {};
}

Result<json::Value> read_message_attachments(db::Connection& conn, std::string_view message_id) {
    auto message = TRY(MessageStore(conn).get(message_id));
    auto parsed = json::parse(message.attachments_json);
    // Covers both text that is not JSON and JSON of another shape, such as an object. A message
    // that cannot be fetched is still an error, from the TRY above.
    if (!parsed || !parsed->is_array()) return json::Value::array();
    return std::move(*parsed);
}

// A stored "[]" and a stored "{}" both give false, the second because the read above turns it into
// an empty array.
Result<bool> check_has_attachments(db::Connection& conn, std::string_view message_id) {
    return !TRY(read_message_attachments(conn, message_id)).empty();
}

Result<std::string> read_reply_content(db::Connection& conn, std::string_view reply_id) {
    return TRY(MessageStore(conn).get(reply_id)).content;
}

Result<> record_attachment_fit(db::Connection& conn, std::string_view message_id,
                               const std::vector<AttachmentFit>& fits) {
    MessageStore messages(conn);
    auto message = TRY(messages.get(message_id));
    auto list = json::parse(message.attachments_json);
    if (!list || !list->is_array()) return {};
    // The first object with the fit's name takes the values, and a fit that matches nothing
    // changes nothing. With a.txt and b.txt stored and one fit for b.txt, only the second item
    // gains the two keys, and then the whole list is written back.
    for (const auto& fit : fits)
        for (auto& item : *list)
            if (item.is_object() && item.value("name", std::string()) == fit.name) {
                item["fitKind"] = std::string(fit_kind_name(fit.kind));
                item["keptPercent"] = fit.kept_percent;
                break;
            }
    TRY(messages.set_attachments_json(message_id, json::dump(*list)));
    return {};
}

}  // namespace tolvar::chat::service
