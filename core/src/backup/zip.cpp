/*
 * Writes and reads ZIP archives. On the writing side add_stored puts out uncompressed entries and
 * remembers where each one begins, and finish turns those notes into the central directory and end
 * record, so it comes last and once. On the reading side all access goes through Source, which
 * checks bounds. walk_stored accepts the plain layout the writer makes and compares every entry's
 * checksum in the same pass. list_zip_safe also accepts deflated entries and an archive comment;
 * it settles names, sizes and places from the directory first, and stream_entry later unpacks one
 * listed entry against those stated values.
 */
#include "backup/zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "utf8.h"

namespace tolvar::backup::zip {

namespace {

constexpr std::uint32_t local_signature = 0x04034B50;
constexpr std::uint32_t central_signature = 0x02014B50;
constexpr std::uint32_t end_signature = 0x06054B50;
constexpr std::uint16_t version = 20;
constexpr std::uint16_t utf8_flag = 0x0800;
// A DOS date packs the day in the low five bits, the month above them and the years since 1980 on
// top: 0x0021 is day 1, month 1, year 0.
constexpr std::uint16_t dos_date_1980 = 0x0021;
// The first value a 32-bit size or offset field cannot hold, so the limits below compare with >=
// and 4,294,967,295 still passes.
constexpr std::uint64_t four_gib = 1ull << 32;

void put16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// ZIP numbers lie low byte first: 0x04034B50 goes out as 50 4B 03 04.
void put32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// No bounds check here or in get32: the caller must have at least two (or four) bytes from `at`.
// The readers below meet this with fixed-size buffers that a successful Source::read has filled
// whole.
std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 as a plain int
// would reach the sign bit.
std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

FileError io_error(int code) {
    std::error_code ec(code, std::generic_category());
    return FileError{ec.message(), ec};
}

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
    // The leading :: picks zlib's function; without it the name would mean this one. With a null
    // buffer zlib returns its starting value, which is also the result for empty input.
    uLong crc = ::crc32(0L, Z_NULL, 0);
    // zlib takes at most a uInt at a time.
    std::size_t at = 0;
    while (at < bytes.size()) {
        // Slices of 1 GiB fit a uInt: a buffer of 2.5 GiB takes three rounds, the last of 0.5 GiB.
        const std::size_t n = std::min<std::size_t>(bytes.size() - at, 1u << 30);
        crc = ::crc32(crc, bytes.data() + at, static_cast<uInt>(n));
        at += n;
    }
    return static_cast<std::uint32_t>(crc);
}

// Small pieces gather in the buffer and large ones go straight to the descriptor. With 8,000 bytes
// waiting, 300 more would make 8,300, over 8,192, so the buffer is flushed and the 300 start it
// anew; a piece of 10,000 skips it. The flush has to come before either, or bytes would reach the
// file out of order.
FileResult<> ZipWriter::write(std::span<const std::uint8_t> bytes) {
    if (buffer_.size() + bytes.size() <= buffer_size) {
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
        return {};
    }
    if (auto f = flush(); !f) return f;
    if (bytes.size() < buffer_size) {
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
        return {};
    }
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR) continue;
        // A write may take fewer bytes than asked, so the loop goes on from `at`. A return of 0
        // sets no errno and is reported as EIO instead of being tried again without end.
        if (n <= 0) return std::unexpected(io_error(n < 0 ? errno : EIO));
        at += static_cast<std::size_t>(n);
    }
    return {};
}

FileResult<> ZipWriter::flush() {
    std::size_t at = 0;
    while (at < buffer_.size()) {
        const ssize_t n = ::write(fd_, buffer_.data() + at, buffer_.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int code = n < 0 ? errno : EIO;
            // Drops what did reach the file, so that a later flush goes on with the rest and
            // writes nothing twice: if 5,000 of 8,192 bytes went out, 3,192 stay.
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at));
            return std::unexpected(io_error(code));
        }
        at += static_cast<std::size_t>(n);
    }
    buffer_.clear();
    return {};
}

// Writes the 30-byte local header, the name and the bytes, then notes the entry for finish. If
// either write fails, part of the entry may already be in the buffer or the file while central_
// and offset_ do not count it, so the caller must give the archive up and not add to it.
FileResult<> ZipWriter::add_stored(std::string_view name, std::span<const std::uint8_t> bytes) {
    // The offset is tested before this entry is added, so the last entry may carry it past 4 GiB;
    // finish tests the sum again.
    if (name.size() >= four_gib || bytes.size() >= four_gib || offset_ >= four_gib)
        return std::unexpected(FileError{std::string(too_large_text), {}});
    // The length has to fit the header's 16-bit field, 65,535 at most. A NUL byte is turned away
    // here because list_zip_safe would refuse the finished archive for it.
    if (name.size() >= 65'536 || name.find('\0') != std::string_view::npos)
        return std::unexpected(FileError{fmt::format("cannot record the entry name {:?}", name), {}});
    const std::uint32_t crc = crc32(bytes);
    Bytes header;
    header.reserve(30 + name.size());
    put32(header, local_signature);
    put16(header, version);
    // Declares the name to be UTF-8. The name is not tested here, so the caller has to pass valid
    // UTF-8: both readers refuse anything else.
    put16(header, utf8_flag);
    put16(header, 0);  // stored
    put16(header, 0);  // 00:00:00
    put16(header, dos_date_1980);
    put32(header, crc);
    // Packed and unpacked size, equal because nothing is compressed.
    put32(header, static_cast<std::uint32_t>(bytes.size()));
    put32(header, static_cast<std::uint32_t>(bytes.size()));
    put16(header, static_cast<std::uint16_t>(name.size()));
    put16(header, 0);
    header.insert(header.end(), name.begin(), name.end());
    if (auto w = write(header); !w) return w;
    if (auto w = write(bytes); !w) return w;
    // offset_ still points at this entry's local header here, which is the place the directory
    // must name; it moves on only afterwards.
    central_.push_back(Central{std::string(name), crc, static_cast<std::uint32_t>(bytes.size()),
                               static_cast<std::uint32_t>(offset_)});
    // A first entry "a.txt" of 10 bytes begins at 0 and moves this to 30 + 5 + 10 = 45, where the
    // next header begins. Bytes still in the buffer are counted too.
    offset_ += 30 + name.size() + bytes.size();
    return {};
}

// Builds one 46-byte record and name per entry, then the 22-byte end record, and writes them in
// one go. With no entries the archive is the end record alone, which check_stored accepts. The
// bytes are handed to the descriptor but not synced; that is left to the caller.
FileResult<> ZipWriter::finish() {
    const auto too_large = [] { return std::unexpected(FileError{std::string(too_large_text), {}}); };
    // The end record counts entries in 16 bits, so 65,535 is the most it can state.
    if (central_.size() >= 65'536) return too_large();
    if (central_.empty() && offset_ > std::numeric_limits<std::uint32_t>::max()) return too_large();
    Bytes dir;
    for (const auto& c : central_) {
        put32(dir, central_signature);
        put16(dir, version);
        put16(dir, version);
        put16(dir, utf8_flag);
        put16(dir, 0);
        put16(dir, 0);
        put16(dir, dos_date_1980);
        put32(dir, c.crc);
        put32(dir, c.length);
        put32(dir, c.length);
        put16(dir, static_cast<std::uint16_t>(c.name.size()));
        put16(dir, 0);  // extra
        put16(dir, 0);  // comment
        put16(dir, 0);  // disk
        put16(dir, 0);  // internal attributes
        put32(dir, 0);  // external attributes
        put32(dir, c.offset);
        dir.insert(dir.end(), c.name.begin(), c.name.end());
    }
    // Bounds the directory's size and its start together, so both casts to 32 bits below keep
    // their value.
    if (dir.size() >= four_gib || offset_ + dir.size() >= four_gib) return too_large();
    // Taken before the end record is appended to the same buffer; later it would count those bytes
    // as part of the directory.
    const auto dir_bytes = static_cast<std::uint32_t>(dir.size());
    put32(dir, end_signature);
    put16(dir, 0);
    put16(dir, 0);
    put16(dir, static_cast<std::uint16_t>(central_.size()));
    put16(dir, static_cast<std::uint16_t>(central_.size()));
    put32(dir, dir_bytes);
    put32(dir, static_cast<std::uint32_t>(offset_));
    put16(dir, 0);
    if (auto w = write(dir); !w) return w;
    // From here offset() is the length of the whole archive, end record included.
    offset_ += dir.size();
    return flush();
}

namespace {

// The strict walk, reading the archive where its parts lie: each entry's
// checksum is taken a chunk at a time, and on_entry(name, bytes) sees its
// bytes only when `keep` asks for them.
template <class F>
std::expected<void, std::string> walk_stored(const Source& source, bool keep, F&& on_entry) {
    const auto fail = [](std::string text) { return std::unexpected(std::move(text)); };
    const std::uint64_t size = source.size();
    if (size < 22) return fail("the archive is too short to hold its end record");
    const std::uint64_t end = size - 22;
    Bytes tail(22);
    if (!source.read(end, tail)) return fail("the archive could not be read");
    // The end record is looked for only in the last 22 bytes and its comment length must be 0, as
    // finish writes it. An archive with a comment is refused here, though list_zip_safe would find
    // its end record.
    if (get32(tail, 0) != end_signature || get16(tail, 20) != 0)
        return fail("the archive has no end-of-central-directory record");
    const std::uint16_t count = get16(tail, 10);
    if (get16(tail, 8) != count) return fail("the archive's two entry counts disagree");
    const std::uint64_t dir_size = get32(tail, 12);
    const std::uint64_t dir_offset = get32(tail, 16);
    // Both values come from 32-bit fields and are added in 64 bits, so the sum cannot wrap.
    if (dir_offset + dir_size > end) return fail("the central directory reaches outside the archive");
    // Each record takes at least 46 bytes: a count of 3 needs a directory of 138 or more.
    if (dir_size < 46ull * count) return fail("the central directory is shorter than its entry count");
    std::uint64_t at = dir_offset;
    std::uint64_t left = dir_size;
    Bytes head(46);
    Bytes local_head(30);
    // No entry is larger than the archive: a small one takes no full chunk.
    Bytes chunk(static_cast<std::size_t>(std::min<std::uint64_t>(64 * 1024, size)));
    for (std::uint16_t i = 0; i < count; ++i) {
        if (left < 46 || !source.read(at, head) || get32(head, 0) != central_signature)
            return fail("a central directory entry is truncated");
        const std::uint16_t method = get16(head, 10);
        if (method != 0) return fail(fmt::format("entry method {} is not stored", method));
        const std::uint32_t crc = get32(head, 16);
        const std::uint64_t entry_size = get32(head, 20);
        const std::size_t name_len = get16(head, 28);
        // The record's full length with its name, extra field and comment, which is also the step
        // to the next one. A 5-byte name and nothing else gives 51.
        const std::uint64_t record = 46ull + name_len + get16(head, 30) + get16(head, 32);
        if (record > left) return fail("a central directory entry is truncated");
        std::string name(name_len, '\0');
        if (!source.read(at + 46, std::span(reinterpret_cast<std::uint8_t*>(name.data()), name.size())))
            return fail("a central directory entry is truncated");
        if (!utf8::is_valid(name)) return fail("an entry name is not UTF-8");
        const std::uint64_t local = get32(head, 42);
        // Has to come before the next test, where size - local would wrap for a place past the
        // end.
        if (local >= size) return fail(fmt::format("{}: its place in the file is past its end", name));
        if (size - local < 30 || !source.read(local, local_head))
            return fail(fmt::format("{}: its local header is cut off", name));
        if (get32(local_head, 0) != local_signature)
            return fail(fmt::format("{}: no local header where the directory says", name));
        // The local header states its own name and extra lengths, which may differ from the
        // directory's, so the start of the data is worked out from these.
        const std::uint64_t data = local + 30 + get16(local_head, 26) + get16(local_head, 28);
        if (data + entry_size > size) return fail(fmt::format("{}: its bytes reach outside the archive", name));
        Bytes bytes;
        // The test above bounds entry_size by the archive's length, so a false size cannot ask for
        // more memory than that.
        if (keep) bytes.reserve(static_cast<std::size_t>(entry_size));
        uLong sum = ::crc32(0L, Z_NULL, 0);
        for (std::uint64_t done = 0; done < entry_size;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(entry_size - done, chunk.size()));
            if (!source.read(data + done, std::span(chunk.data(), n)))
                return fail(fmt::format("{}: its bytes could not be read", name));
            sum = ::crc32(sum, chunk.data(), static_cast<uInt>(n));
            if (keep) bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
            done += n;
        }
        // Compared before on_entry runs, so the callback never sees an entry whose bytes differ
        // from the checksum. An empty entry skips the loop and must state a checksum of 0.
        if (static_cast<std::uint32_t>(sum) != crc)
            return fail(fmt::format("{}: its contents do not match its checksum", name));
        on_entry(name, std::move(bytes));
        at += record;
        left -= record;
    }
    return {};
}

}  // namespace

std::expected<std::vector<Entry>, std::string> read_stored(std::span<const std::uint8_t> archive) {
    std::vector<Entry> entries;
    auto walked = walk_stored(Source(archive), true,
                              [&](const std::string& name, Bytes&& bytes) { entries.emplace_back(name, std::move(bytes)); });
    if (!walked) return std::unexpected(walked.error());
    return entries;
}

FileResult<Bytes> read_whole_file(const RegularFile& file, std::optional<std::uint64_t> limit) {
    auto read = read_opened_file(file, limit);
    if (read) return std::move(read->bytes);
    if (read.error().kind == NotRegularKind::too_large)
        return std::unexpected(
            FileError{"the file grew past its bound while it was read", std::make_error_code(std::errc::file_too_large)});
    return std::unexpected(io_error(read.error().os_error));
}

FileResult<Bytes> read_whole_file(const std::filesystem::path& path, std::optional<std::uint64_t> limit) {
    // An archive a person names may be a FIFO or a device: refused, never waited on.
    auto file = open_regular_file(path, limit);
    if (!file) {
        // An errno means the system refused the call and is passed on as it is. Without one the
        // file itself was refused, so the reason is put in words with a fixed code.
        if (file.error().os_error != 0) return std::unexpected(io_error(file.error().os_error));
        return std::unexpected(FileError{describe(file.error()), std::make_error_code(std::errc::invalid_argument)});
    }
    return read_whole_file(*file, limit);
}

std::expected<void, std::string> check_stored(const Source& archive) {
    return walk_stored(archive, false, [](const std::string&, Bytes&&) {});
}

std::expected<void, std::string> check_stored(std::span<const std::uint8_t> archive) {
    return check_stored(Source(archive));
}

namespace {

// True for a name that could lead out of the folder it is unpacked into, or that reads differently
// on another system. The name must not be empty, because front() is read at once; list_zip_safe
// tests that first. "../a", "a//b", "/a" and "C:a" are refused; "a/b" and "a/b:c" pass.
bool unsafe_path(std::string_view name) {
    if (name.front() == '/' || name.front() == '\\' || name.find('\\') != std::string_view::npos) return true;
    std::string_view rest = name;
    // One closing slash marks a directory entry and is allowed; left on, it would give an empty
    // last part, and "a/" would be refused.
    if (rest.ends_with('/')) rest.remove_suffix(1);
    bool first = true;
    while (true) {
        const auto slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        if (part.empty() || part == "." || part == "..") return true;
        if (first && part.find(':') != std::string_view::npos) return true;
        first = false;
        if (slash == std::string_view::npos) return false;
        rest.remove_prefix(slash + 1);
    }
}

constexpr std::size_t chunk_bytes = 64 * 1024;

// Hands `entry`'s bytes, unpacked and checked against its size, to `sink`
// a chunk at a time, then checks their checksum: the archive is read a
// chunk at a time from where the entry lies, never held whole.
template <class Sink>
std::expected<void, Refusal> stream_entry(const Source& source, const Located& entry, Sink&& sink) {
    const auto fail = [&](std::string_view what) {
        return std::unexpected(Refusal{Refusal::Why::damaged, fmt::format("{}: {}", entry.name, what)});
    };
    // No longer than the packed bytes, and empty only when there are none. The loops below read
    // only while packed bytes remain, so each of their reads moves forward.
    std::vector<std::uint8_t> in(static_cast<std::size_t>(std::min<std::uint64_t>(entry.packed, chunk_bytes)));
    uLong crc = ::crc32(0L, Z_NULL, 0);
    std::uint64_t produced = 0;
    // Every unpacked chunk passes here, which keeps checksum, count and sink in step. The sink
    // gets its bytes before the final checks, so a caller must drop them if stream_entry fails, as
    // read_entry does.
    const auto take = [&](const std::uint8_t* bytes, std::size_t n) {
        crc = ::crc32(crc, bytes, static_cast<uInt>(n));
        produced += n;
        sink(std::span<const std::uint8_t>(bytes, n));
    };
    if (!entry.deflated) {
        if (entry.packed != entry.size) return fail("stored entry sizes disagree");
        for (std::uint64_t at = 0; at < entry.packed;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(entry.packed - at, in.size()));
            if (!source.read(entry.data + at, std::span(in.data(), n))) return fail("its bytes could not be read");
            take(in.data(), n);
            at += n;
        }
    } else {
        z_stream zs{};
        // Negative window bits ask for raw deflate data, as ZIP stores it, without zlib's own
        // header and trailer. 15 allows the largest window, 32 KiB.
        if (inflateInit2(&zs, -15) != Z_OK) return fail("could not be decompressed safely");
        // Room for one byte past the stated size, which tells a stream that goes on; a small entry takes no full chunk.
        std::vector<std::uint8_t> out(static_cast<std::size_t>(std::min<std::uint64_t>(entry.size + 1, chunk_bytes)));
        std::uint64_t read = 0;
        int ret = Z_OK;
        bool ok = true;
        while (ok && ret != Z_STREAM_END) {
            // Refills only once zlib has used up its input, since next_in points into `in` and a
            // new read would overwrite bytes not yet unpacked.
            if (zs.avail_in == 0 && read < entry.packed) {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(entry.packed - read, in.size()));
                if (!source.read(entry.data + read, std::span(in.data(), n))) {
                    // Failures inside the loop clear `ok` instead of returning, so that inflateEnd
                    // below always gets to free zlib's state.
                    ok = false;
                    break;
                }
                read += n;
                zs.next_in = in.data();
                zs.avail_in = static_cast<uInt>(n);
            }
            zs.next_out = out.data();
            zs.avail_out = static_cast<uInt>(out.size());
            ret = inflate(&zs, Z_NO_FLUSH);
            // What this round unpacked. For a stated size of 10 the buffer holds 11 bytes; an 11th
            // byte makes the sum larger than 10, and the round is refused before the sink sees it.
            const std::size_t n = out.size() - zs.avail_out;
            // One byte past the stated size tells a stream that goes on.
            if (produced + n > entry.size) ok = false;
            else if (n > 0) take(out.data(), n);
            if (ret != Z_OK && ret != Z_STREAM_END) ok = false;
            if (ret == Z_OK && n == 0 && zs.avail_in == 0 && read == entry.packed) ok = false;  // cut short
        }
        inflateEnd(&zs);
        if (!ok) return fail("could not be decompressed safely");
        // The loop stops streams that run over, so only one that ends early gets here: 8 bytes
        // where 10 were stated.
        if (produced != entry.size) return fail("decompressed size does not match header");
    }
    if (static_cast<std::uint32_t>(crc) != entry.crc) return fail("its contents do not match its checksum");
    return {};
}

}  // namespace

// Keeps a view and no copy: the bytes must outlive the Source.
Source::Source(std::span<const std::uint8_t> bytes) : bytes_(bytes), size_(bytes.size()) {}
// Borrows the descriptor, so `file` has to stay open while the Source is read. If fstat fails the
// size stays 0, and both readers refuse the archive as too short.
Source::Source(const RegularFile& file) : fd_(file.fd()) {
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && st.st_size > 0) size_ = static_cast<std::uint64_t>(st.st_size);
}

bool Source::read(std::uint64_t at, std::span<std::uint8_t> into) const {
    // Comparing with what is left avoids adding `at` to a length, which could wrap. With a size of
    // 100, 20 bytes from 90 are refused because only 10 remain.
    if (at > size_ || into.size() > size_ - at) return false;
    if (fd_ < 0) {
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at), into.size(), into.begin());
        return true;
    }
    std::size_t done = 0;
    while (done < into.size()) {
        // pread takes the place as an argument and leaves the descriptor's own position alone, so
        // reads may come in any order.
        const ssize_t n = ::pread(fd_, into.data() + done, into.size() - done, static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // failed, or the file shrank since its open
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::expected<std::vector<Located>, Refusal> list_zip_safe(const Source& source) {
    // Two kinds of refusal: `fail` for an archive that is malformed or not supported, `over` for
    // one that breaks a limit.
    const auto fail = [](std::string text) { return std::unexpected(Refusal{Refusal::Why::damaged, std::move(text)}); };
    const auto over = [](std::string text) { return std::unexpected(Refusal{Refusal::Why::too_large, std::move(text)}); };
    const std::uint64_t size = source.size();
    if (size < 22) return fail("the archive is too short to hold its end record");
    // The end record and the longest comment it may carry: the archive's last 64 KiB and 22 bytes.
    const std::uint64_t tail_at = size - 22 > 65'535 ? size - 22 - 65'535 : 0;
    Bytes tail(static_cast<std::size_t>(size - tail_at));
    if (!source.read(tail_at, tail)) return fail("the archive could not be read");
    std::optional<std::size_t> end;
    // Searches backwards for a signature whose comment length reaches exactly to the end, so the
    // same four bytes inside a comment are normally passed over. In a 100-byte archive with a
    // 10-byte comment, p goes from 78 down to 68, where 100 - 68 - 22 = 10. p is unsigned, so the
    // loop leaves at 0 by a break; p >= 0 would always hold.
    for (std::size_t p = tail.size() - 22;; --p) {
        if (get32(tail, p) == end_signature && get16(tail, p + 20) == tail.size() - p - 22) {
            end = p;
            break;
        }
        if (p == 0) break;
    }
    if (!end) return fail("the archive has no end-of-central-directory record");
    const std::size_t count = get16(tail, *end + 10);
    if (get16(tail, *end + 8) != count) return fail("the archive's two entry counts disagree");
    if (count > max_entries) return over("the archive contains too many entries to restore");
    const std::uint64_t dir_size = get32(tail, *end + 12);
    const std::uint64_t dir_offset = get32(tail, *end + 16);
    // The record's place in the whole archive; *end counts from the start of the tail only.
    const std::uint64_t end_at = tail_at + *end;
    if (dir_offset + dir_size > end_at) return fail("the central directory reaches outside the archive");
    if (dir_size < 46ull * count) return fail("the central directory is shorter than its entry count");

    std::vector<Located> entries;
    std::unordered_set<std::string> seen;
    seen.reserve(count);
    std::uint64_t at = dir_offset;
    std::uint64_t left = dir_size;
    std::uint64_t total = 0;
    Bytes head(46);
    Bytes local(30);
    for (std::size_t i = 0; i < count; ++i) {
        if (left < 46 || !source.read(at, head) || get32(head, 0) != central_signature)
            return fail("a central directory entry is truncated");
        const std::uint16_t method = get16(head, 10);
        if (method != 0 && method != 8)
            return fail(fmt::format("entry compression method {} is not supported", method));
        const std::size_t name_len = get16(head, 28);
        const std::uint64_t record = 46ull + name_len + get16(head, 30) + get16(head, 32);
        if (record > left) return fail("a central directory entry is truncated");
        left -= record;
        std::string name(name_len, '\0');
        if (!source.read(at + 46, std::span(reinterpret_cast<std::uint8_t*>(name.data()), name.size())))
            return fail("a central directory entry is truncated");
        if (!utf8::is_valid(name)) return fail("an entry name is not UTF-8");
        if (name.empty()) return fail("an archive entry has an empty name");
        if (name.find('\0') != std::string::npos) return fail("an archive entry name contains a NUL byte");
        if (unsafe_path(name)) return fail(fmt::format("unsafe archive path: {}", name));
        if (!seen.insert(name).second) return fail(fmt::format("duplicate archive entry: {}", name));
        const std::uint64_t entry_size = get32(head, 24);
        if (entry_size > max_entry_bytes) return over(fmt::format("{}: entry exceeds the maximum restore size", name));
        // The sum runs over stated sizes, before anything is unpacked. Four entries of 128 MiB
        // fill the limit exactly; one more byte in a fifth is refused.
        if (total + entry_size > max_total_bytes) return over("the archive exceeds the maximum restore size");
        total += entry_size;
        const std::uint64_t local_at = get32(head, 42);
        if (local_at >= size) return fail(fmt::format("{}: its place in the file is past its end", name));
        if (local_at + 30 > size || !source.read(local_at, local))
            return fail(fmt::format("{}: its local header is cut off", name));
        if (get32(local, 0) != local_signature)
            return fail(fmt::format("{}: no local header where the directory says", name));
        const std::uint64_t data = local_at + 30 + get16(local, 26) + get16(local, 28);
        // Sizes and checksum are taken from the directory, not the local header, where a tool that
        // writes as a stream may leave them 0.
        const std::uint64_t packed = get32(head, 20);
        if (data + packed > size) return fail(fmt::format("{}: its bytes reach outside the archive", name));
        at += record;
        // Directory entries go only after all checks, so they count toward the limits and the
        // duplicates. `at` has already moved on, as it must before this skip.
        if (name.ends_with('/')) continue;
        entries.push_back(Located{std::move(name), method == 8, get32(head, 16), data, packed, entry_size});
    }
    return entries;
}

std::expected<void, Refusal> check_entry(const Source& source, const Located& entry) {
    return stream_entry(source, entry, [](std::span<const std::uint8_t>) {});
}

// Reserves the stated size up front, so `entry` should come from list_zip_safe, which holds it to
// max_entry_bytes. On failure the bytes gathered so far are dropped.
std::expected<Bytes, Refusal> read_entry(const Source& source, const Located& entry) {
    Bytes bytes;
    bytes.reserve(static_cast<std::size_t>(entry.size));
    auto streamed = stream_entry(source, entry, [&](std::span<const std::uint8_t> chunk) {
        bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    });
    if (!streamed) return std::unexpected(streamed.error());
    return bytes;
}

// Lists the whole archive before unpacking any of it, so a bad name or size in the last record is
// refused before the first entry is read. One entry that fails refuses them all.
std::expected<std::vector<Entry>, Refusal> read_zip_safe(std::span<const std::uint8_t> archive) {
    const Source source(archive);
    auto listed = list_zip_safe(source);
    if (!listed) return std::unexpected(listed.error());
    std::vector<Entry> entries;
    entries.reserve(listed->size());
    for (auto& entry : *listed) {
        auto bytes = read_entry(source, entry);
        if (!bytes) return std::unexpected(bytes.error());
        // The name is moved out only now, since read_entry needs it for its refusal text.
        entries.emplace_back(std::move(entry.name), std::move(*bytes));
    }
    return entries;
}

}  // namespace tolvar::backup::zip
