// The crash note: the short plain-text report of a run that stopped
// uncleanly, which the person reads before anything leaves the computer,
// its fingerprint, the check that a text is such a report, its one send
// through the gated transport and the mail link.
//
// One rule: nothing in the report can hold the person's words except the
// note they wrote themselves; log lines that might are cut or left out.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "egress/interfaces.h"

namespace tolvar::crash_report {

inline constexpr std::size_t max_report_bytes = 8192;
inline constexpr std::size_t max_note_chars = 5000;
inline constexpr std::size_t max_note_bytes = 6000;
inline constexpr std::size_t max_looked_at_lines = 200;

enum class ReportPlatform : std::uint8_t { android, ios, mac, windows, linux_desktop };
std::string_view name(ReportPlatform platform);

struct ExitReason {
    enum class Kind : std::uint8_t { unknown, startup_incomplete, exit_code, described, exception };
    Kind kind = Kind::unknown;
    std::int32_t exit_code = 0;
    std::uint32_t exception = 0;
    std::string text;

    static ExitReason described_as(std::string text) { return {Kind::described, 0, 0, std::move(text)}; }
    std::string sentence() const;
};

struct ReportFields {
    std::string version;
    std::string build;
    std::string os;
    std::vector<std::string> codes;
    std::string model;
    std::string note;
    std::vector<std::string> log_lines;  // newest first, as the app log reads them
    ExitReason exit_reason;
    std::uint64_t ram_bytes = 0;
    std::uint64_t cpus = 0;
    ReportPlatform platform = ReportPlatform::linux_desktop;

    // 12 lower-case hex digits; the same failure on another machine, build or
    // with another note gives the same one.
    std::string fingerprint() const;
};

struct StrippedLines {
    std::vector<std::string> kept;  // oldest first
    std::size_t removed = 0;
};
StrippedLines strip_log_lines(const std::vector<std::string>& lines);

// The note trimmed and cut to 5,000 characters and 6,000 bytes.
std::string cut_note(std::string_view note);

std::string build_report(const ReportFields& fields);
bool is_report_text(std::string_view text);

// "mailto:" the support mailbox, the subject and the body percent-encoded.
std::string mailto_url(std::string_view body);
std::string_view support_mailbox();

enum class CrashSendOutcome : std::uint8_t { sent, refused, failed };

// One per app: lets one send run at a time and none after one succeeded.
class CrashReport {
public:
    explicit CrashReport(egress::SharedTransport transport) : transport_(std::move(transport)) {}
    CrashSendOutcome send(std::string_view text);

private:
    egress::SharedTransport transport_;
    std::atomic<bool> sending_{false};
};

}  // namespace tolvar::crash_report
