// The host's checks of one request against the link's limits, and the
// pictures a device sends ahead of its chat, held per stream.
//
// One rule: a check answers the first broken limit's sentence; pictures are
// held only for a paired device, for one request per stream, never beyond
// what one chat may carry, and go with the stream.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chat/remote.h"
#include "wire.h"

namespace tolvar::link::host {

inline constexpr std::size_t max_id_bytes = 128;
inline constexpr std::size_t max_pair_field = 256;
inline constexpr std::size_t max_message_text = 131'072;
inline constexpr std::size_t max_files = 32;
inline constexpr std::size_t max_file_label = 255;
inline constexpr std::size_t max_file_text = 65'536;
inline constexpr std::uint64_t max_image_bytes = 10'485'760;
inline constexpr std::size_t max_piece = 699'048;
inline constexpr std::size_t max_picture_text = 13'981'016;

bool valid_id(std::string_view id);
std::optional<std::string> check_request(const wire::Req& request);
wire::Resp bad_request(std::string message);
wire::Resp refuse(wire::RefusalReason reason, std::string message);

struct Picture {
    std::string text;
    bool finished = false;
};

// One stream's held pictures: at most one (chat, req) and its files.
struct PictureTable {
    std::map<std::pair<std::string, std::string>, std::map<std::uint64_t, Picture>> held;
};

std::optional<std::string> hold_picture(PictureTable& table, const std::string& chat, const std::string& req,
                                        std::uint64_t file, std::string_view piece, bool last);
std::expected<std::vector<chat::remote::RemoteFile>, std::string> take_files(PictureTable& table,
                                                                           const std::string& chat,
                                                                           const std::string& req,
                                                                           const std::vector<wire::FileFrame>& files);

}  // namespace tolvar::link::host
