/*
 * Ends a smoke run with one line on standard output and a matching exit code. setup chooses the
 * path from the environment: a probe runs its size or race experiment to the end on the calling
 * thread, while a plain smoke run starts a detached timer and waits for the page's report through
 * the registered command. Timer and report both go through write_result, where an atomic flag lets
 * the first one through. The probe takes that flag before it starts and so prints through end_with
 * directly. Both experiments write real files, read them back and ingest the bytes into a store
 * under the probe folder.
 */
#include "startup_smoke/smoke.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/core.h>

#include "ascii.h"
#include "at_rest/at_rest.h"
#include "inference/data_paths.h"
#include "json.h"
#include "memory/ingest.h"
#include "schema/open.h"
#include "shell/runtime.h"
#include "startup/disk_space.h"
#include "startup/placement.h"
#include "utf8.h"

namespace tolvar::startup_smoke {

namespace fs = std::filesystem;

namespace {

using ipc::Invocation;
using ipc::Outcome;

constexpr std::chrono::milliseconds report_wait{30'000};
// Padding is appended in runs of this many bytes, and the last run is cut to what is still needed.
constexpr std::size_t fill_run = 8192;

// Goes from false to true once and is not reset. The timer thread and the report handler can reach
// it together, so it has to be atomic.
std::atomic<bool> result_written{false};

// A variable set to an empty string counts as set, so an empty TOLVAR_MEM02_PROBE still selects
// the probe path and ends there as an unsupported mode.
bool env_set(const char* name) { return std::getenv(name) != nullptr; }

std::chrono::milliseconds wait_before_time_out() {
#if TOLVAR_TEST_HOOKS
    // atoll gives 0 for text that does not start with a number, which makes the time-out fire at
    // once.
    if (const char* ms = std::getenv("TOLVAR_TEST_SMOKE_WAIT_MS")) return std::chrono::milliseconds(std::atoll(ms));
#endif
    return report_wait;
}

std::string os_error(int err) { return std::system_category().message(err); }

// Creates or empties the file, then loops until the view is used up, because one write call may
// take just part of the bytes. Success is reported after fsync has also succeeded.
std::expected<void, std::string> write_whole(const fs::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(os_error(errno));
    while (!bytes.empty()) {
        ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0) {
            // The error number is saved before close, which may overwrite errno.
            int err = errno;
            ::close(fd);
            return std::unexpected(os_error(err));
        }
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(os_error(err));
    }
    ::close(fd);
    return {};
}

std::expected<std::string, std::string> read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The stream carries no reason for a failed open, so errno supplies it, and a zero there is
    // reported as a missing file.
    if (!in) return std::unexpected(os_error(errno ? errno : ENOENT));
    std::ostringstream bytes;
    // For an empty file this sets the fail bit on the output stream, not on in, so the check below
    // passes and the result is an empty string.
    bytes << in.rdbuf();
    if (in.bad()) return std::unexpected(std::string("read failed"));
    return std::move(bytes).str();
}

std::expected<void, std::string> make_folder(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
}

constexpr std::string_view duplicate_sentence = "the probe store treated a new file as a duplicate";

// The core's refusal of a file, or a sentence of the probe's own.
using ProbeRefusal = std::variant<CoreError, std::string>;

// A probe file goes in as a synthetic plain-text document; nothing reads it
// with a model, so it yields no candidates.
std::expected<void, ProbeRefusal> ingest_probe_file(db::Connection& store, const inference::DataPaths& paths,
                                                    std::string_view bytes, std::string_view name) {
    memory::IngestRequest request;
    request.file_bytes.assign(bytes.begin(), bytes.end());
    request.format = memory::IngestFormat::plain_text;
    request.origin = std::string(name);
    request.sensitivity = "low";
    request.corpus_class = "synthetic";
    request.extractor_version = "mem02-probe";
    request.model_id = "none";
    startup::disk_space::RealSpaceProbe space;
    auto outcome = memory::ingest_document_with_probe(
        store, paths, request, [](std::string_view) { return Result<inference::ExtractionOutput>{}; }, space);
    if (!outcome) return std::unexpected(ProbeRefusal(std::move(outcome.error())));
    // The core reports a duplicate as a success value. The probe needs each file taken as new, so
    // it is turned into a refusal here.
    if (std::holds_alternative<memory::Duplicate>(*outcome))
        return std::unexpected(ProbeRefusal(std::string(duplicate_sentence)));
    return {};
}

std::string refusal_sentence(const ProbeRefusal& refusal) {
    if (const auto* sentence = std::get_if<std::string>(&refusal)) return *sentence;
    return "the core did not accept the file: " + std::get<CoreError>(refusal).message();
}

// Tries each size in turn and records whether the core accepted it. The last two sizes differ by
// one byte, so a limit lying between them shows as a change from accepted to refused.
std::expected<json::Value, std::string> size_walk(const fs::path& folder) {
    const fs::path files = folder / "files";
    if (auto made = make_folder(files); !made) return std::unexpected("creating the size-walk folder: " + made.error());
    auto store = open_probe_store(folder / "store");
    if (!store) return std::unexpected(store.error());
    const auto paths = inference::DataPaths::under(folder / "store");
    json::Value attempts = json::Value::array();
    const std::uint64_t sizes[] = {1024, 10485760, 10485761};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::uint64_t size = sizes[i];
        if (size < 16) return std::unexpected(std::string("a size-walk file is too small to carry its own label"));
        const std::string name = fmt::format("size-{}.txt", i);
        // For 1024 the label is "size-walk 1024" and a newline, 15 bytes, which leaves 1009 bytes
        // of padding. The size in the label also makes the files differ in their first line.
        std::string label = fmt::format("size-walk {}\n", size);
        if (label.size() >= size) return std::unexpected(std::string("a size-walk file is smaller than its label"));
        std::string bytes = label;
        while (bytes.size() < size) bytes.append(std::min<std::size_t>(fill_run, size - bytes.size()), 'a');
        if (auto wrote = write_whole(files / name, bytes); !wrote)
            return std::unexpected("writing a size-walk file: " + wrote.error());
        auto read = read_whole(files / name);
        if (!read) return std::unexpected("reading a size-walk file: " + read.error());
        // Checked before the ingest, so the size written into the result is the size of the bytes
        // the core was really given.
        if (read->size() != size)
            return std::unexpected(fmt::format("a size-walk file was {} bytes on disk and read back as {} bytes", size,
                                               read->size()));
        std::string_view outcome = "accepted";
        if (auto taken = ingest_probe_file(*store, paths, *read, name); !taken) {
            const auto* core = std::get_if<CoreError>(&taken.error());
            // Only the too-large error is an expected answer. Another refusal ends the whole walk,
            // and the attempts gathered so far are dropped.
            if (!core || !core->is<errors::DocumentTooLarge>()) return std::unexpected(refusal_sentence(taken.error()));
            outcome = "refused";
        }
        attempts.push_back(json::Value{{"bytes", size}, {"outcome", outcome}});
    }
    return json::Value{{"attempts", attempts}};
}

std::string hex(std::string_view bytes) {
    std::string out;
    // The loop variable is unsigned so that bytes from 0x80 up are not formatted as negative
    // numbers. "ra" becomes "7261".
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
}

// Each trial reads a file, swaps other content in under the same path, reads the path again and
// then ingests the first bytes. A count of 0 is allowed and gives an empty array.
std::expected<json::Value, std::string> race(const fs::path& folder) {
    auto count = race_trials(std::getenv("TOLVAR_MEM02_RACE_TRIALS"));
    if (!count) return std::unexpected(count.error());
    const fs::path files = folder / "files";
    if (auto made = make_folder(files); !made) return std::unexpected("creating the race folder: " + made.error());
    auto store = open_probe_store(folder / "store");
    if (!store) return std::unexpected(store.error());
    const auto paths = inference::DataPaths::under(folder / "store");
    json::Value trials = json::Value::array();
    for (std::uint64_t t = 0; t < *count; ++t) {
        const fs::path target = files / fmt::format("race-{}.txt", t);
        const fs::path swap = files / fmt::format("race-{}.swap", t);
        const std::string replacement = fmt::format("race replacement {} changed after the pick\n", t);
        if (auto wrote = write_whole(target, fmt::format("race selection {}\n", t)); !wrote)
            return std::unexpected("writing a race file: " + wrote.error());
        auto selected = read_whole(target);
        if (!selected) return std::unexpected("reading a race file: " + selected.error());
        if (auto wrote = write_whole(swap, replacement); !wrote)
            return std::unexpected("writing a race replacement: " + wrote.error());
        // Both names are in one folder, so the rename replaces the target in one step and the path
        // leads to either the old or the new content. The comma makes the condition test ec after
        // the call.
        if (std::error_code ec; fs::rename(swap, target, ec), ec)
            return std::unexpected("replacing a race file: " + ec.message());
        auto replaced = read_whole(target);
        if (!replaced) return std::unexpected("reading a race file: " + replaced.error());
        // What goes in is the text held in memory since before the swap; the path is not read
        // again for it.
        if (auto taken = ingest_probe_file(*store, paths, *selected, target.filename().string()); !taken)
            return std::unexpected(refusal_sentence(taken.error()));
        // True when the second read gave exactly the replacement and that differs from the
        // selection. Both texts are kept in hex so the harness can compare them itself.
        trials.push_back(json::Value{{"replaced_before_read", *replaced == replacement && *replaced != *selected},
                                     {"replaced_hex", hex(*replaced)},
                                     {"selected_hex", hex(*selected)}});
    }
    return trials;
}

void end_with(std::string_view line, int code) {
    fmt::print("{}\n", line);
    // Output to a pipe is buffered, so it is flushed before the exit is requested.
    std::fflush(stdout);
    shell::request_exit(code);
}

// The page gets null whether its report was printed, ignored or too late, because the answer of
// write_result is dropped.
Outcome report(Invocation& in) {
    auto ok = TRY(in.arg<bool>("ok"));
    auto model_state = TRY(in.optional_arg<std::string>("modelState"));
    auto error = TRY(in.optional_arg<std::string>("error"));
    if (auto line = build_report_line(ok, model_state, error)) write_result(*line);
    return json::Value(nullptr);
}

}  // namespace

bool smoke_requested() { return env_set("TOLVAR_STARTUP_SMOKE"); }

std::optional<std::string> build_report_line(bool ok, const std::optional<std::string>& model_state,
                                             const std::optional<std::string>& error) {
    if (env_set("TOLVAR_MEM02_PROBE") || !smoke_requested()) return std::nullopt;
    // A value that was not given is written as null, so the line has all three keys in each case.
    json::Value line{{"error", error ? json::Value(*error) : json::Value(nullptr)},
                     {"model_state", model_state ? json::Value(*model_state) : json::Value(nullptr)},
                     {"ok", ok}};
    return json::dump(line);
}

bool write_result(std::string_view line) {
    // exchange sets the flag and returns its old value in one step, so of two simultaneous callers
    // just one sees false and goes on.
    if (result_written.exchange(true)) return false;
    // The exit code comes from a text match, so it depends on the dump putting no space after the
    // colon. An error text that quotes the same words does not match, because JSON escapes its
    // quotation marks.
    end_with(line, line.find("\"ok\":true") != std::string_view::npos ? 0 : 1);
    return true;
}

// No value gives 10 trials, "25" gives 25, and 10001 is the first count refused.
std::expected<std::uint64_t, std::string> race_trials(const char* value) {
    if (!value) return default_race_trials;
    // Anything but an optional "+" and digits that fit 64 bits is the default.
    const std::uint64_t count = ascii::parse_unsigned(value).value_or(default_race_trials);
    if (count > max_race_trials)
        return std::unexpected(
            fmt::format("TOLVAR_MEM02_RACE_TRIALS asks for {} trials; a probe runs at most {}", count, max_race_trials));
    return count;
}

std::expected<db::Connection, std::string> open_probe_store(const fs::path& store_folder) {
    if (auto made = make_folder(store_folder); !made) return std::unexpected("creating the probe store: " + made.error());
    const auto paths = inference::DataPaths::under(store_folder);
    if (auto made = make_folder(paths.source_documents); !made)
        return std::unexpected("creating the probe store: " + made.error());
    const auto key = at_rest::current_db_key();
    // The view borrows from key, which therefore has to stay a named local until the call is over.
    auto conn = schema::open_with_key(paths.db, key ? std::optional<std::string_view>(*key) : std::nullopt);
    if (!conn) return std::unexpected("opening the probe store: " + conn.error().message());
    return std::move(*conn);
}

std::expected<std::string, std::string> run_probe(const fs::path& probe_folder) {
    const char* raw = std::getenv("TOLVAR_MEM02_PROBE");
    // Text that is not valid UTF-8 becomes the empty mode, which keeps broken bytes out of the
    // sentence that setup puts into JSON.
    std::string mode = raw && utf8::is_valid(raw) ? raw : "";
    std::expected<json::Value, std::string> result;
    if (mode == "size") {
        result = size_walk(probe_folder);
    } else if (mode == "race") {
        result = race(probe_folder);
    } else {
        return std::unexpected("unsupported probe mode " + mode);
    }
    if (!result) return std::unexpected(result.error());
    return json::dump(json::sorted_members(*result));
}

// Smoke mode is not checked here. Without the probe variable the timer is started in any case, so
// a call outside smoke mode would end the app when the wait is over.
void setup() {
    if (env_set("TOLVAR_MEM02_PROBE")) {
        // The flag goes first: a page report or time-out after this prints nothing.
        result_written.store(true);
        std::string line;
        auto folder = startup::resolve_data_folder();
        std::expected<std::string, std::string> result =
            folder ? run_probe(*folder / "mem02-device-probe")
                   : std::unexpected("the packaged app has no writable data folder: " + folder.error());
        line = result ? *result : json::dump(json::Value{{"error", result.error()}});
        // Results of either experiment have no "error" key, so finding one means the run failed
        // and the exit code is 1.
        end_with(line, line.find("\"error\"") != std::string::npos ? 1 : 0);
        return;
    }
    try {
        // The wait is worked out on the calling thread, and the new thread gets a copy of it.
        std::thread([wait = wait_before_time_out()] {
            // sleep_for resumes after a signal until the whole time has passed.
            std::this_thread::sleep_for(wait);
            write_result(timeout_line);
        }).detach();
    } catch (const std::system_error&) {
        std::fprintf(stderr, "failed to spawn thread\n");
        // Without the timer, a page that does not report would leave the harness waiting with no
        // line, so the process stops here instead.
        std::abort();
    }
}

void register_smoke_commands(ipc::BodyRegistry& registry) { registry.add("report_startup_smoke", report); }

}  // namespace tolvar::startup_smoke
