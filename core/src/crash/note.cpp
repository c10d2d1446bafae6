/*
 * Builds the text of a crash report, checks that a text has that form, and sends one. build_report
 * cleans the raw fields through normalise, filters the log with strip_log_lines, bounds the note
 * with cut_note and writes the lines in a fixed order. is_report_text walks the same order with
 * the same small character checks, so a change to the layout or to a limit has to be made on both
 * sides. CrashReport::send hands the transport only a text that passes is_report_text, and its
 * atomic flag is the state that lasts between calls.
 */
#include "crash/note.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include "memory/records.h"
#include "network/deployment.h"
#include "utf8.h"

namespace tolvar::crash_report {

namespace {

// The middle dot is not ASCII, and time_text, category_text and message_char all turn it away, so
// a line cannot hide a further separator inside one of its parts.
constexpr std::string_view separator = " · ";
constexpr std::string_view removed_sentence = "Some lines were removed to keep your words off this report.";
constexpr std::string_view note_label = "What happened (optional):";
constexpr std::size_t max_message_chars = 240;
// Eight codes of at most 40 characters with seven ", " between them come to 334 characters, which
// fits the 400 that is_report_text allows the Codes line.
constexpr std::size_t max_codes = 8;

bool is_letter_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool all_digits(std::string_view t) { return !t.empty() && std::all_of(t.begin(), t.end(), is_digit); }

// Line feeds, slashes, quotes and non-ASCII bytes are not plain. Without a line feed a field
// cannot grow a second line that imitates the next label.
bool plain_char(char c) {
    static constexpr std::string_view extra = " !#$%()*+,-.:;<=>?[]_";
    return is_letter_or_digit(c) || extra.find(c) != std::string_view::npos;
}

// Not empty, within max characters, no trailing space, only plain characters.
bool plain(std::string_view text, std::size_t max) {
    // The empty test has to come first, because back() on an empty view is undefined.
    return !text.empty() && text.size() <= max && text.back() != ' ' &&
           std::all_of(text.begin(), text.end(), plain_char);
}

bool version_part(std::string_view t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return is_letter_or_digit(c) || c == '.' || c == '-'; });
}

// Accepts digit groups joined by dots, then an optional "-" part and an optional "+" part. In
// "1.2.3-rc.1+45" cut is 5, the core "1.2.3" gives three groups, and "rc.1" and "45" are checked
// as the two parts. "1..2" fails on its empty group and "1.2-" on its empty part.
bool version_text(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    const std::size_t cut = text.find_first_of("-+");
    std::string_view core = text.substr(0, cut);
    if (core.empty()) return false;
    for (std::size_t at = 0;;) {
        std::size_t dot = core.find('.', at);
        if (!all_digits(core.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at))) return false;
        if (dot == std::string_view::npos) break;
        at = dot + 1;
    }
    if (cut == std::string_view::npos) return true;
    std::string_view rest = text.substr(cut);
    if (rest.front() == '-') {
        std::size_t plus = rest.find('+');
        // rest still starts with its '-', so the part begins at index 1. In "-rc.1+45" plus is 5
        // and the part is 4 characters long.
        if (!version_part(rest.substr(1, plus == std::string_view::npos ? std::string_view::npos : plus - 1))) return false;
        if (plus == std::string_view::npos) return true;
        rest = rest.substr(plus);
    }
    return version_part(rest.substr(1));
}

// Neither a space nor a comma is allowed, so the ", " that joins the codes in a report also splits
// them again without doubt.
bool code_text(std::string_view code) {
    return !code.empty() && code.size() <= 40 && std::all_of(code.begin(), code.end(), [](char c) {
        return is_letter_or_digit(c) || c == '-' || c == '.' || c == ':' || c == '=' || c == '_';
    });
}

bool time_text(std::string_view t) {
    static constexpr std::string_view chars = "0123456789 +-.:TZ_";
    return !t.empty() && t.size() <= 40 && std::all_of(t.begin(), t.end(), [](char c) { return chars.find(c) != std::string_view::npos; });
}

bool category_text(std::string_view c) { return c == "Link" || c == "Gate" || c == "Engine"; }

bool message_char(char c) {
    static constexpr std::string_view extra = " %()+,-.:;=[]_";
    return is_letter_or_digit(c) || extra.find(c) != std::string_view::npos;
}

bool message_text(std::string_view m) {
    return !m.empty() && m.size() <= max_message_chars && std::all_of(m.begin(), m.end(), message_char);
}

// time, category, message of "time · category · message".
std::optional<std::array<std::string_view, 3>> split_line(std::string_view line) {
    // Only the first two separators split. A third stays in the message, where message_text
    // refuses it and strip_log_lines cuts in front of it. The views point into line, which must
    // outlive them.
    auto first = line.find(separator);
    if (first == std::string_view::npos) return std::nullopt;
    auto rest = line.substr(first + separator.size());
    auto second = rest.find(separator);
    if (second == std::string_view::npos) return std::nullopt;
    return std::array<std::string_view, 3>{line.substr(0, first), rest.substr(0, second),
                                           rest.substr(second + separator.size())};
}

std::string ascii_trim(std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\n' || t.front() == '\r')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
    return std::string(t);
}

void strip_spaces_and_feeds(std::string& t) {
    while (!t.empty() && (t.back() == ' ' || t.back() == '\n')) t.pop_back();
}

// The fields as they will be printed, each checked or replaced. Text and fingerprint are both made
// from this, so they describe the same values.
struct Normalised {
    std::string version, build, platform, os, sentence, model;
    std::vector<std::string> codes;
};

// A value that fails its check is replaced whole, not repaired: version and build become
// "unknown", model "none" and os empty.
Normalised normalise(const ReportFields& f) {
    Normalised n;
    auto version = ascii_trim(f.version);
    n.version = version_text(version) ? version : "unknown";
    auto build = ascii_trim(f.build);
    n.build = plain(build, 64) ? build : "unknown";
    n.platform = std::string(name(f.platform));
    auto os = ascii_trim(f.os);
    n.os = plain(os, 140) ? os : "";
    n.sentence = f.exit_reason.sentence();
    auto model = ascii_trim(f.model);
    n.model = plain(model, 140) ? model : "none";
    // The exit reason's own code goes in first, so that f.codes cannot crowd it out and
    // fingerprint_of finds it at the front.
    if (f.exit_reason.kind == ExitReason::Kind::exit_code) n.codes.push_back(fmt::format("exit={}", f.exit_reason.exit_code));
    if (f.exit_reason.kind == ExitReason::Kind::exception)
        n.codes.push_back(fmt::format("exception=0x{:08X}", f.exit_reason.exception));
    for (const auto& code : f.codes) {
        // The limit counts the exit reason's code too, so at most seven of f.codes can follow one.
        // A code that fails code_text is skipped and takes no place.
        if (n.codes.size() >= max_codes) break;
        if (code_text(code)) n.codes.push_back(code);
    }
    return n;
}

// Hashes platform, the first run of digits in os, version, sentence, front code and model. Build,
// memory, processor count, log and note stay out, so reports of one failure may differ in these.
// An os of "10.0.19045" adds only "10".
std::string fingerprint_of(const Normalised& n) {
    std::string digits;
    for (std::size_t i = 0; i < n.os.size(); ++i) {
        if (!is_digit(n.os[i])) continue;
        while (i < n.os.size() && is_digit(n.os[i])) digits += n.os[i++];
        break;
    }
    const std::array<std::string_view, 6> items{n.platform, digits, n.version, n.sentence,
                                                n.codes.empty() ? std::string_view("none") : n.codes.front(), n.model};
    std::string fed;
    for (auto item : items) {
        const auto size = static_cast<std::uint32_t>(item.size());
        // Puts each item's length in front of it as four bytes, high byte first, so that the
        // borders count. Without them "ab" then "c" would hash like "a" then "bc".
        for (int shift = 24; shift >= 0; shift -= 8) fed += static_cast<char>((size >> shift) & 0xFF);
        fed += item;
    }
    return memory::sha256_hex(fed).substr(0, 12);
}

}  // namespace

// The names are printed and hashed. is_report_text keeps its own list of them, so a new platform
// has to be added there as well.
std::string_view name(ReportPlatform platform) {
    switch (platform) {
        case ReportPlatform::android: return "Android";
        case ReportPlatform::ios: return "iOS";
        case ReportPlatform::mac: return "Mac";
        case ReportPlatform::windows: return "Windows";
        case ReportPlatform::linux_desktop: return "Linux";
    }
    return "Linux";
}

// The result has to pass plain within 140 characters, since is_report_text holds the Exit reason
// line to that. The fixed sentences fit, and a described text that does not is replaced by the
// unknown sentence.
std::string ExitReason::sentence() const {
    constexpr std::string_view unknown_sentence = "The system did not say why it stopped.";
    constexpr std::string_view incomplete = "Tolvar did not finish starting.";
    switch (kind) {
        case Kind::unknown: return std::string(unknown_sentence);
        case Kind::startup_incomplete: return std::string(incomplete);
        case Kind::described: return plain(text, 140) ? text : std::string(unknown_sentence);
        case Kind::exit_code:
            switch (exit_code) {
                case 1: return "stopped by Tolvar itself";
                case 2: return "killed by a signal";
                case 3: return "out of memory";
                case 4: return "crashed";
                case 5: return "crashed in native code";
                case 6: return "not responding";
                case 7: return std::string(incomplete);
                case 8: return "a permission changed";
                case 9: return "stopped for using too much memory or CPU";
                // Codes that share a sentence can still be told apart in the report, because
                // normalise prints the number on the Codes line.
                case 10:
                case 11: return "stopped on request";
                case 12: return "stopped because something it depends on stopped";
                case 13:
                case 14:
                case 15:
                case 16: return "stopped by the system";
                default: return std::string(unknown_sentence);
            }
        case Kind::exception:
            switch (exception) {
                case 0x80000003u: return "breakpoint exception";
                case 0xC0000005u: return "memory access violation";
                // Written without a slash, so a report naming it still reads back as one.
                case 0xC0000006u: return "in-page I-O error";
                case 0xC000001Du: return "illegal processor instruction";
                case 0xC0000094u: return "integer divide by zero";
                case 0xC00000FDu: return "stack overflow";
                case 0xC0000409u: return "stack buffer overrun";
                default: return std::string(unknown_sentence);
            }
    }
    return std::string(unknown_sentence);
}

std::string ReportFields::fingerprint() const { return fingerprint_of(normalise(*this)); }

// A line is kept whole, kept up to its first character outside message_char, or dropped and
// counted. Quotes and slashes are outside that set, so the text from such a mark onward falls
// away. Lines past the first 200 are neither looked at nor counted.
StrippedLines strip_log_lines(const std::vector<std::string>& lines) {
    StrippedLines out;
    const std::size_t looked = std::min(lines.size(), max_looked_at_lines);
    // lines is newest first, so walking down from the last one looked at makes out.kept oldest
    // first. The test before the body lets it reach index 0, and keeps it from running at all when
    // lines is empty.
    for (std::size_t i = looked; i-- > 0;) {
        const std::string& line = lines[i];
        auto parts = split_line(line);
        if (!parts || !time_text((*parts)[0]) || !category_text((*parts)[1])) {
            ++out.removed;
            continue;
        }
        std::string_view message = (*parts)[2];
        const auto other = std::find_if_not(message.begin(), message.end(), message_char);
        std::string kept;
        if (other == message.end()) {
            if (ascii_trim(message).empty() || message.size() > max_message_chars) {
                ++out.removed;
                continue;
            }
            kept = std::string(message);
        } else {
            std::string_view before = message.substr(0, static_cast<std::size_t>(other - message.begin()));
            static constexpr std::string_view trailing = " .,:;=-([{";
            while (!before.empty() && trailing.find(before.back()) != std::string_view::npos) before.remove_suffix(1);
            // "Opened file: " in front of a quote loses its space and colon and leaves 11
            // characters, so the line is dropped. "Connecting to " leaves 13 and becomes
            // "Connecting to [removed]".
            if (before.size() < 12) {
                ++out.removed;
                continue;
            }
            kept = std::string(before) + " [removed]";
            // The mark takes 10 characters, so at most 230 of the message can stand before it.
            if (kept.size() > max_message_chars) {
                ++out.removed;
                continue;
            }
        }
        out.kept.push_back(fmt::format("{}{}{}{}{}", (*parts)[0], separator, (*parts)[1], separator, kept));
    }
    return out;
}

// Stops at whichever limit comes first, between two characters. Characters of three bytes reach
// 6,000 bytes after 2,000 of them, long before the character limit. The final strip is needed
// because the cut may land just behind a space or line feed.
std::string cut_note(std::string_view note) {
    const std::string valid = utf8::lossy(note);
    std::string_view trimmed = utf8::trim(valid);
    std::string out;
    std::size_t chars = 0;
    for (std::size_t at = 0; at < trimmed.size() && chars < max_note_chars;) {
        const std::size_t start = at;
        utf8::next(trimmed, at);
        if (out.size() + (at - start) > max_note_bytes) break;
        out.append(trimmed.substr(start, at - start));
        ++chars;
    }
    strip_spaces_and_feeds(out);
    return out;
}

std::string build_report(const ReportFields& fields) {
    const Normalised n = normalise(fields);
    const std::string fingerprint = fingerprint_of(n);
    const StrippedLines lines = strip_log_lines(fields.log_lines);
    std::string note = cut_note(fields.note);

    // Writes the whole text anew for a given number of log lines. It holds note by reference, so
    // what the loop below cuts from the note is missing from the next result.
    auto write = [&](std::size_t shown) {
        std::string out;
        out += fmt::format("Version: {}\n", n.version);
        out += fmt::format("Build: {}\n", n.build);
        // An os that already starts with the platform name does not get it twice: "Windows 11"
        // prints as it is, while "macOS 14" on Mac becomes "Mac macOS 14".
        if (n.os.empty()) out += fmt::format("Platform: {}\n", n.platform);
        else if (n.os.starts_with(n.platform + " ")) out += fmt::format("Platform: {}\n", n.os);
        else out += fmt::format("Platform: {} {}\n", n.platform, n.os);
        // The shift rounds down to whole GiB, so 8,000,000,000 bytes print as 7.
        out += fmt::format("Device: {} GiB RAM, {} CPUs\n", fields.ram_bytes >> 30, fields.cpus);
        out += "Codes: ";
        if (n.codes.empty()) out += "none";
        for (std::size_t i = 0; i < n.codes.size(); ++i) out += (i ? ", " : "") + n.codes[i];
        out += "\n";
        // Starting at left_out prints the newest lines: with five kept and shown at 3, left_out is
        // 2 and indexes 2 to 4 are printed. At 0 the heading goes too, since is_report_text
        // refuses a Log line that announces none.
        if (shown > 0) {
            const std::size_t left_out = lines.kept.size() - shown;
            out += fmt::format("Log: last {} lines", shown);
            if (left_out > 0) out += fmt::format(", {} left out", left_out);
            out += "\n";
            for (std::size_t i = left_out; i < lines.kept.size(); ++i) out += "  " + lines.kept[i] + "\n";
        }
        if (lines.removed > 0) out += fmt::format("Removed: {}. {}\n", lines.removed, removed_sentence);
        out += fmt::format("Exit reason: {}\n", n.sentence);
        out += fmt::format("Model: {}\n", n.model);
        out += fmt::format("Fingerprint: {}\n", fingerprint);
        out += note.empty() ? std::string(note_label) : fmt::format("{} {}", note_label, note);
        return out;
    };

    std::size_t shown = lines.kept.size();
    std::string text = write(shown);
    // The oldest log lines are given up one by one before the note is touched, so the person's own
    // words go last. Each pass shortens one of the two, and the loop ends when both are used up.
    while (text.size() > max_report_bytes) {
        if (shown > 0) {
            --shown;
        } else if (!note.empty()) {
            // Drop whole characters from the end of the note.
            std::size_t cut = note.size() - 1;
            while (cut > 0 && (static_cast<unsigned char>(note[cut]) & 0xC0) == 0x80) --cut;
            // cut now stands on the first byte of the last character, so a note ending in the two
            // bytes C3 A9 loses both and stays valid UTF-8.
            note.resize(cut);
            strip_spaces_and_feeds(note);
        } else {
            break;
        }
        text = write(shown);
    }
    return text;
}

// Follows the layout that build_report writes and returns false at the first mismatch. The Log and
// Removed lines may be absent, and what follows the note label is free text under the note's two
// limits.
bool is_report_text(std::string_view text) {
    if (text.empty() || text.size() > max_report_bytes || text.find('\r') != std::string_view::npos) return false;
    if (!utf8::is_valid(text)) return false;
    std::vector<std::string_view> lines;
    for (std::size_t at = 0;;) {
        std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    std::size_t next = 0;
    // The value of "label[ value]" on the next line, checked as a plain field.
    auto field = [&](std::string_view label, std::size_t max) -> std::optional<std::string_view> {
        if (next >= lines.size() || !lines[next].starts_with(label)) return std::nullopt;
        std::string_view value = lines[next].substr(label.size());
        if (value.starts_with(' ')) value.remove_prefix(1);
        if (!value.empty() && !plain(value, max)) return std::nullopt;
        ++next;
        return value;
    };

    auto version = field("Version:", 64);
    if (!version || !version_text(*version)) return false;
    if (!field("Build:", 64)) return false;
    auto platform = field("Platform:", 140);
    if (!platform) return false;
    static constexpr std::array<std::string_view, 5> platforms{"Android", "iOS", "Mac", "Windows", "Linux"};
    // The name must be the whole value or be followed by a space, so "Macintosh" does not count as
    // Mac.
    if (std::none_of(platforms.begin(), platforms.end(), [&](std::string_view p) {
            return *platform == p || platform->starts_with(std::string(p) + " ");
        }))
        return false;
    auto device = field("Device:", 64);
    if (!device) return false;
    {
        std::string_view d = *device;
        auto ram_end = d.find(" GiB RAM, ");
        // In "16 GiB RAM, 8 CPUs" ram_end is 2. Removing the number and the words after it leaves
        // "8 CPUs", and then "8".
        if (ram_end == std::string_view::npos || ram_end > 8 || !all_digits(d.substr(0, ram_end))) return false;
        d.remove_prefix(ram_end + std::string_view(" GiB RAM, ").size());
        if (!d.ends_with(" CPUs")) return false;
        d.remove_suffix(5);
        if (d.size() > 8 || !all_digits(d)) return false;
    }
    auto codes = field("Codes:", 400);
    if (!codes) return false;
    if (*codes != "none") {
        std::size_t count = 0;
        for (std::size_t at = 0;;) {
            std::size_t end = codes->find(", ", at);
            if (!code_text(codes->substr(at, end == std::string_view::npos ? std::string_view::npos : end - at)))
                return false;
            ++count;
            if (end == std::string_view::npos) break;
            at = end + 2;
        }
        if (count > max_codes) return false;
    }
    if (next < lines.size() && lines[next].starts_with("Log: ")) {
        std::string_view rest = lines[next].substr(5);
        if (!rest.starts_with("last ")) return false;
        rest.remove_prefix(5);
        auto lines_at = rest.find(" lines");
        // With at most eight digits, std::stoul below can neither overflow nor throw.
        if (lines_at == std::string_view::npos || lines_at > 8 || !all_digits(rest.substr(0, lines_at))) return false;
        const std::size_t shown = std::stoul(std::string(rest.substr(0, lines_at)));
        rest.remove_prefix(lines_at + 6);
        std::size_t left_out = 0;
        if (!rest.empty()) {
            if (!rest.starts_with(", ") || !rest.ends_with(" left out")) return false;
            // Takes what stands between the 2 characters of ", " and the 9 of " left out", so ",
            // 12 left out" gives "12". If the two overlap, as in ", left out", the length wraps
            // round, the view becomes "left out" and the digit test refuses it.
            auto digits = rest.substr(2, rest.size() - 2 - 9);
            if (digits.size() > 8 || !all_digits(digits)) return false;
            left_out = std::stoul(std::string(digits));
        }
        // strip_log_lines looks at no more than 200 lines, so shown and left out together cannot
        // exceed that in a built report.
        if (shown < 1 || shown + left_out > max_looked_at_lines) return false;
        ++next;
        for (std::size_t i = 0; i < shown; ++i, ++next) {
            if (next >= lines.size() || !lines[next].starts_with("  ")) return false;
            auto parts = split_line(lines[next].substr(2));
            if (!parts || !time_text((*parts)[0]) || !category_text((*parts)[1]) || !message_text((*parts)[2]))
                return false;
        }
    }
    if (next < lines.size() && lines[next].starts_with("Removed: ")) {
        std::string_view rest = lines[next].substr(9);
        auto dot = rest.find(". ");
        if (dot == std::string_view::npos || !all_digits(rest.substr(0, dot)) || rest.substr(dot + 2) != removed_sentence)
            return false;
        ++next;
    }
    if (!field("Exit reason:", 140) || !field("Model:", 140)) return false;
    auto print = field("Fingerprint:", 140);
    if (!print || print->size() != 12 ||
        !std::all_of(print->begin(), print->end(), [](char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }))
        return false;
    if (next >= lines.size() || !lines[next].starts_with(note_label)) return false;
    std::string_view first = lines[next].substr(note_label.size());
    if (!first.empty() && first.front() != ' ') return false;
    // The note runs to the end of the text.
    const std::size_t note_start = static_cast<std::size_t>(first.data() - text.data());
    std::string_view note = text.substr(note_start);
    while (!note.empty() && (note.front() == ' ' || note.front() == '\t' || note.front() == '\n')) note.remove_prefix(1);
    return note.size() <= max_note_bytes && utf8::char_count(note) <= max_note_chars;
}

std::string_view support_mailbox() { return network::support_mailbox; }

// Encodes byte by byte and leaves only letters, digits and four marks as they are. A space becomes
// %20, a line feed %0A and é %C3%A9, and an encoded ampersand cannot start another field of the
// link.
std::string mailto_url(std::string_view body) {
    auto encode = [](std::string_view text) {
        std::string out;
        for (unsigned char c : text) {
            if (is_letter_or_digit(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
            else out += fmt::format("%{:02X}", c);
        }
        return out;
    };
    return fmt::format("mailto:{}?subject={}&body={}", support_mailbox(), encode("Tolvar crash note"), encode(body));
}

namespace {

// Only the status decides the outcome in send, so the body is accepted and dropped. A redirect is
// answered with an error instead of being followed.
class StatusSink final : public egress::Sink {
public:
    egress::Fetched<> begin(bool, std::optional<std::uint64_t>) override { return {}; }
    egress::Fetched<> chunk(std::string_view) override { return {}; }
    egress::Fetched<> redirected(std::string_view) override {
        return std::unexpected(egress::FetchError::CrossHostRedirect);
    }
    egress::Fetched<> status(std::uint16_t code, std::optional<std::uint64_t>) override {
        status_ = code;
        return {};
    }
    std::optional<std::uint16_t> noted() const { return status_; }

private:
    std::optional<std::uint16_t> status_;
};

// Unreachable, or refused at the consent gate: another try now would end the same.
bool final_failure(egress::FetchError error) {
    using egress::FetchError;
    // send reports these as refused and other errors as failed. HostNotAllowed is not among them,
    // so a send without a transport ends as failed.
    return error == FetchError::Unreachable || error == FetchError::Blocked || error == FetchError::Declined ||
           error == FetchError::Expired || error == FetchError::LedgerUnwritable;
}

}  // namespace

CrashSendOutcome CrashReport::send(std::string_view text) {
    if (text.size() > max_report_bytes || !is_report_text(text)) return CrashSendOutcome::refused;
    // exchange sets the flag and reads its old value in one step, so of two threads calling at
    // once only one goes on. It comes after the text check, so a text of the wrong form does not
    // block a later send.
    if (sending_.exchange(true)) return CrashSendOutcome::refused;
    StatusSink sink;
    auto fetched = transport_ ? transport_->fetch(egress::req::CrashReport{std::string(text)}, std::nullopt, sink)
                              : egress::Fetched<std::uint64_t>(std::unexpected(egress::FetchError::HostNotAllowed));
    if (!fetched) {
        sending_.store(false);
        return final_failure(fetched.error()) ? CrashSendOutcome::refused : CrashSendOutcome::failed;
    }
    // The flag stays set on this path, which makes later calls end as refused. A missing status,
    // or one outside 200 to 299, frees the flag and counts as failed.
    if (auto code = sink.noted(); code && *code >= 200 && *code <= 299) return CrashSendOutcome::sent;
    sending_.store(false);
    return CrashSendOutcome::failed;
}

}  // namespace tolvar::crash_report
