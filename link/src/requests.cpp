#include "requests.h"

#include <algorithm>

namespace tolvar::link::host {

namespace {

constexpr std::string_view bad_ids = "That message could not be read: the chat or request id is not valid.";

bool ids_valid(std::string_view chat, std::string_view req) { return valid_id(chat) && valid_id(req); }

std::optional<std::string> check_files(const std::vector<wire::FileFrame>& files) {
    if (files.size() > max_files) return "That message carries too many files.";
    for (const auto& f : files) {
        if (f.name.size() > max_file_label || f.mime.size() > max_file_label)
            return "That file's name is too long to send to your computer.";
        if (f.text.size() > max_file_text) return "That file holds too many words to send to your computer.";
        if (f.kind == "document") continue;
        if (f.kind == "image") {
            if (f.bytes > max_image_bytes) return "That file is too large to send to your computer.";
            continue;
        }
        return "That file is not a picture or a document.";
    }
    return std::nullopt;
}

}  // namespace

bool valid_id(std::string_view id) {
    return !id.empty() && id.size() <= max_id_bytes &&
           std::ranges::all_of(id, [](char c) { return c >= 33 && c <= 126; });
}

std::optional<std::string> check_request(const wire::Req& request) {
    namespace r = wire::req;
    if (request.is<r::Pair>()) {
        const auto& p = request.as<r::Pair>();
        if (p.name.size() > max_pair_field || p.proof.size() > max_pair_field ||
            (p.kind && p.kind->size() > max_pair_field))
            return "That pairing request could not be read.";
    } else if (request.is<r::Chat>()) {
        const auto& c = request.as<r::Chat>();
        if (!ids_valid(c.chat, c.req)) return std::string(bad_ids);
        std::size_t total = c.text.size();
        for (const auto& f : c.files) total += f.text.size();
        if (total > max_message_text) return "That message is too long to send to your computer. Shorten it.";
        return check_files(c.files);
    } else if (request.is<r::Picture>()) {
        const auto& p = request.as<r::Picture>();
        if (!ids_valid(p.chat, p.req)) return std::string(bad_ids);
        if (p.file >= max_files) return "That picture belongs to no file of the message.";
        if (p.data.size() > max_piece) return "That picture piece is too large.";
    } else if (request.is<r::Resume>()) {
        const auto& p = request.as<r::Resume>();
        if (!ids_valid(p.chat, p.req)) return std::string(bad_ids);
    }
    return std::nullopt;
}

wire::Resp bad_request(std::string message) { return wire::Resp{wire::resp::Error{"bad_request", std::move(message)}}; }

wire::Resp refuse(wire::RefusalReason reason, std::string message) {
    return wire::Resp{wire::resp::Refused{reason, std::move(message)}};
}

std::optional<std::string> hold_picture(PictureTable& table, const std::string& chat, const std::string& req,
                                        std::uint64_t file, std::string_view piece, bool last) {
    const auto key = std::pair{chat, req};
    // One stream carries one chat: pieces for any other request would be
    // held for nothing until the stream ends.
    if (!table.held.empty() && !table.held.contains(key)) return "That picture belongs to no file of the message.";
    auto& picture = table.held[key][file];
    if (picture.finished) return "That picture was already finished.";
    if (picture.text.size() + piece.size() > max_picture_text)
        return "That picture is too large to send to your computer.";
    picture.text.append(piece);
    picture.finished = last;
    return std::nullopt;
}

std::expected<std::vector<chat::remote::RemoteFile>, std::string> take_files(PictureTable& table,
                                                                           const std::string& chat,
                                                                           const std::string& req,
                                                                           const std::vector<wire::FileFrame>& files) {
    std::map<std::uint64_t, Picture> pictures;
    if (auto node = table.held.extract(std::pair{chat, req})) pictures = std::move(node.mapped());
    std::vector<chat::remote::RemoteFile> out;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& f = files[i];
        chat::remote::RemoteFile file{f.name, f.mime, f.kind, f.text, "", f.bytes};
        if (f.kind == "image") {
            auto it = pictures.find(i);
            const auto expected = 4 * ((f.bytes + 2) / 3);
            if (it == pictures.end() || !it->second.finished || it->second.text.size() != expected)
                return std::unexpected(std::string("A picture did not arrive complete. Send the message again."));
            file.image = std::move(it->second.text);
        }
        out.push_back(std::move(file));
    }
    return out;
}

}  // namespace tolvar::link::host
