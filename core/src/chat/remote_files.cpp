/*
 * Builds one outgoing record per attachment, in the given order, filling either the picture or the
 * text according to its kind.
 */
#include "chat/remote_files.h"

#include "privacy/id_values.h"

namespace tolvar::chat::remote {

std::vector<RemoteFile> remote_files(Attachments& store, const std::vector<StoredAttachment>& attachments) {
    std::vector<RemoteFile> out;
    for (const auto& a : attachments) {
        RemoteFile f{a.view.name, a.view.mime, a.view.kind, "", "", a.view.bytes};
        if (a.kind() == "image") {
            if (auto part = store.image_part(a)) f.image = std::move(part->second);
        } else if (auto text = store.stored_text(a)) {
            // Masking happens before the text enters the record, so the unmasked copy stays local.
            f.text = tier2::id_values::mask_identifying_values(*text);
        }
        out.push_back(std::move(f));
    }
    return out;
}

}  // namespace tolvar::chat::remote
