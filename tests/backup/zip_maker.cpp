#include "zip_maker.h"

#include <zlib.h>

#include <stdexcept>

namespace tolvar::testing {

namespace {

void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::vector<std::uint8_t> deflate_raw(std::string_view text) {
    z_stream zs{};
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::vector<std::uint8_t> out(deflateBound(&zs, text.size()));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

}  // namespace

std::vector<std::uint8_t> as_bytes(std::string_view text) { return {text.begin(), text.end()}; }
std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

ZipMaker& ZipMaker::add(std::string name, std::string_view content, ZipEntryOptions o) {
    Entry e;
    e.name = std::move(name);
    e.method = o.method;
    e.data = o.method == 8 ? deflate_raw(content) : as_bytes(content);
    e.crc = o.crc.value_or(static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size()))));
    e.packed = o.packed.value_or(static_cast<std::uint32_t>(e.data.size()));
    e.stated = o.stated.value_or(static_cast<std::uint32_t>(content.size()));
    e.offset = o.local_offset.value_or(static_cast<std::uint32_t>(locals_.size()));
    put32(locals_, 0x04034B50);
    put16(locals_, 20);
    put16(locals_, 0);
    put16(locals_, e.method);
    put16(locals_, 0);
    put16(locals_, 0x21);
    put32(locals_, e.crc);
    put32(locals_, e.packed);
    put32(locals_, e.stated);
    put16(locals_, static_cast<std::uint32_t>(e.name.size()));
    put16(locals_, 0);
    locals_.insert(locals_.end(), e.name.begin(), e.name.end());
    locals_.insert(locals_.end(), e.data.begin(), e.data.end());
    entries_.push_back(std::move(e));
    return *this;
}

ZipMaker& ZipMaker::comment(std::string text) {
    comment_ = std::move(text);
    return *this;
}

ZipMaker& ZipMaker::counts(std::uint16_t this_disk, std::uint16_t total) {
    counts_ = {this_disk, total};
    return *this;
}

std::vector<std::uint8_t> ZipMaker::bytes() const {
    std::vector<std::uint8_t> out = locals_;
    const auto dir_start = static_cast<std::uint32_t>(out.size());
    for (const auto& e : entries_) {
        put32(out, 0x02014B50);
        put16(out, 20);
        put16(out, 20);
        put16(out, 0);
        put16(out, e.method);
        put16(out, 0);
        put16(out, 0x21);
        put32(out, e.crc);
        put32(out, e.packed);
        put32(out, e.stated);
        put16(out, static_cast<std::uint32_t>(e.name.size()));
        put16(out, 0);
        put16(out, 0);
        put16(out, 0);
        put16(out, 0);
        put32(out, 0);
        put32(out, e.offset);
        out.insert(out.end(), e.name.begin(), e.name.end());
    }
    const auto dir_size = static_cast<std::uint32_t>(out.size()) - dir_start;
    put32(out, 0x06054B50);
    put16(out, 0);
    put16(out, 0);
    const auto n = static_cast<std::uint16_t>(entries_.size());
    put16(out, counts_ ? counts_->first : n);
    put16(out, counts_ ? counts_->second : n);
    put32(out, dir_size);
    put32(out, dir_start);
    put16(out, static_cast<std::uint32_t>(comment_.size()));
    out.insert(out.end(), comment_.begin(), comment_.end());
    return out;
}

}  // namespace tolvar::testing
