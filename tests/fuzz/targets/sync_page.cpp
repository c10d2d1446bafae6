// A page of changes from a paired device: as `sync apply` reads a page
// (items of rows, each merged as though nothing were held here), and as a
// frame of the device link carries one.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json.h"
#include "sync/merge.h"
#include "sync/row_json.h"
#include "sync_wire.h"

using namespace tolvar;

namespace {

void read_page(std::string_view text) {
    auto page = json::parse(text);
    if (!page || !page->is_object() || !page->contains("items") || !(*page)["items"].is_array()) return;
    for (const auto& item : (*page)["items"]) {
        if (!item.is_object() || !item.contains("row")) return;
        auto row = sync::row_json::from_json(item["row"]);
        if (!row) continue;
        (void)sync::merge::merge_row(*row->table, std::nullopt, std::nullopt, *row);
        (void)sync::row_json::to_json(*row);
    }
}

void read_frame(std::string_view bytes) {
    auto frame = link::sync_wire::decode(bytes);
    if (!frame) return;
    (void)link::sync_wire::check(*frame);
    (void)link::sync_wire::encode(*frame);
}

// The body behind a length prefix that tells its size, so mutations reach
// the frame's JSON rather than failing at its length.
void read_body(std::string_view body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string bytes{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    bytes.append(body);
    read_frame(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the door, so one corpus holds both.
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0: read_page(rest); break;
        case 1: read_body(rest); break;
        default: read_frame(rest);
    }
    return 0;
}
