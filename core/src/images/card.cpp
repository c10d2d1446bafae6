#include "images/card.h"

#include "chat/attachments.h"
#include "chat/message_store.h"

namespace tolvar::images::card {

Result<std::string> append_card(db::Connection& conn, const std::filesystem::path& attachments_folder,
                                std::string_view thread_id, const service::PictureMade& made) {
    chat::Attachments attachments(attachments_folder);
    auto stored = TRY(attachments.attach(made.path));
    stored.view.kind = "picture";
    chat::NewMessage message = chat::NewMessage::empty();
    message.role = chat::Role::assistant;
    message.content = made.prompt;
    message.attachments_json = chat::attachments_json({stored});
    message.memory_refs_json = "[]";
    auto appended = TRY(chat::MessageStore(conn).append_to_active(thread_id, message));
    return appended.id;
}

}  // namespace tolvar::images::card
