#include "engine/locator.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "ascii.h"
#include "inference/subprocess.h"
#include "json.h"
#include "utf8.h"

namespace tolvar::engine {

// Generated from packaging/engine-pin.json at build time.
struct EmbeddedFile {
    std::string_view name;
    std::string_view bytes;
};
extern const EmbeddedFile embedded_pin[];
extern const std::size_t embedded_pin_count;

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

bool executable_file(const fs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH));
}

std::optional<std::string> version_line_of(const std::string& text) {
    std::string_view rest = text;
    while (true) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = ascii::trim(line);
        if (line.size() >= 7) {
            std::string head(line.substr(0, 7));
            for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (head == "version") return std::string(line);
        }
        if (end == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(end + 1);
    }
}

}  // namespace

std::vector<fs::path> EngineLocator::candidates_for(const std::optional<fs::path>& library_folder,
                                                    const std::optional<fs::path>& executable_folder,
                                                    const std::optional<std::string>& override_path,
                                                    const std::optional<std::string>& search_path) {
    std::vector<fs::path> out;
    if (library_folder) out.push_back(*library_folder / "libllama-server.so");
    if (executable_folder) {
        for (auto name : {"Tolvar Engine", "tolvar-engine", "llama-server"}) out.push_back(*executable_folder / name);
        // The installed layout (prefix/bin beside prefix/lib/tolvar/engine),
        // which the build tree repeats for its app/ and tools/ folders.
        out.push_back(executable_folder->parent_path() / engine_install_folder / "tolvar-engine");
    }
    if (override_path) out.emplace_back(*override_path);
    for (auto name : {"tolvar-engine", "llama-server"}) out.push_back(fs::path("/usr/local/bin") / name);
    if (search_path) {
        std::string_view rest = *search_path;
        while (true) {
            auto end = rest.find(':');
            std::string_view entry = rest.substr(0, end);
            if (!entry.empty())
                for (auto name : {"tolvar-engine", "llama-server"}) out.push_back(fs::path(entry) / name);
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
    }
    return out;
}

EngineLocator EngineLocator::standard() {
    std::optional<fs::path> library = env("TOLVAR_NATIVE_LIB_DIR");
    std::optional<fs::path> exe_folder;
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && self.has_parent_path()) exe_folder = self.parent_path();
    std::optional<std::string> override_path = env("TOLVAR_LLAMA_SERVER");
    if (override_path && !utf8::is_valid(*override_path)) override_path.reset();
    const char* path = std::getenv("PATH");
    std::optional<std::string> search = path ? std::optional<std::string>(path) : std::nullopt;
    return EngineLocator(candidates_for(library, exe_folder, override_path, search));
}

std::optional<fs::path> EngineLocator::first_executable() const {
    for (const auto& candidate : candidates_)
        if (executable_file(candidate)) return candidate;
    return std::nullopt;
}

std::expected<LocatedEngine, LocateError> EngineLocator::locate() const {
    std::optional<LocateError::Unusable> first_failure;
    for (const auto& candidate : candidates_) {
        if (!executable_file(candidate)) continue;
        auto run = inference::subprocess::output_with_timeout({candidate.string(), {"--version"}, std::nullopt},
                                                              std::chrono::seconds(30));
        std::string reason;
        if (!run) {
            reason = fmt::format("--version failed: {}", run.error().text());
        } else if (run->status != 0) {
            reason = run->status > 128 ? fmt::format("--version exited with signal: {}", run->status - 128)
                                       : fmt::format("--version exited with exit status: {}", run->status);
        } else if (auto line = version_line_of(utf8::lossy(run->stdout_text) + "\n" + utf8::lossy(run->stderr_text))) {
            return LocatedEngine{candidate, *line};
        } else {
            reason = "--version printed no version line";
        }
        if (!first_failure) first_failure = LocateError::Unusable{candidate, reason};
    }
    if (first_failure) return std::unexpected(LocateError{*first_failure});
    return std::unexpected(LocateError{LocateError::NotFound{candidates_}});
}

std::string LocateError::diagnostics() const {
    if (auto* u = std::get_if<Unusable>(&value)) return fmt::format("{} cannot be used: {}", u->path.string(), u->reason);
    const auto& looked = std::get<NotFound>(value).looked_at;
    std::string text = fmt::format("{} was not found. Looked in {} place{}:", "tolvar-engine", looked.size(),
                                   looked.size() == 1 ? "" : "s");
    for (const auto& p : looked) text += "\n  " + p.string();
    text += "\nSet TOLVAR_LLAMA_SERVER to the engine's path to point at one.";
    return text;
}

bool is_missing_engine_reason(std::string_view text) {
    if (text == "Tolvar's engine is missing from this install. Reinstall Tolvar to fix it.") return true;
    if (text.find("was not found") == std::string_view::npos) return false;
    return text.find("tolvar-engine") != std::string_view::npos || text.find("llama-server") != std::string_view::npos ||
           text.find("TOLVAR_LLAMA_SERVER") != std::string_view::npos;
}

std::optional<EngineIdentity> parse_engine_identity(std::string_view text) {
    auto build_at = text.find("(build ");
    if (build_at == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(build_at + 7);
    auto commit_at = rest.find(", commit ");
    if (commit_at == std::string_view::npos) return std::nullopt;
    std::string_view build = ascii::trim(rest.substr(0, commit_at));
    auto number = ascii::parse_unsigned(build);
    if (!number) return std::nullopt;
    std::string_view after = rest.substr(commit_at + 9);
    std::size_t n = 0;
    while (n < after.size() && std::isxdigit(static_cast<unsigned char>(after[n]))) ++n;
    if (n < 7 || n >= after.size() || after[n] != ')') return std::nullopt;
    EngineIdentity id{*number, std::string(after.substr(0, n))};
    for (auto& c : id.commit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return id;
}

VersionMatch compare_engine_version(std::string_view found, std::string_view expected) {
    auto a = parse_engine_identity(found);
    auto b = parse_engine_identity(expected);
    if (!a || !b) return VersionMatch::unknown;
    bool prefix = a->commit.starts_with(b->commit) || b->commit.starts_with(a->commit);
    return a->build == b->build && prefix ? VersionMatch::same : VersionMatch::different;
}

const std::string& pinned_engine_version() {
    static const std::string version = [] {
        auto doc = json::parse(embedded_pin[0].bytes);
        // The build guarantees the pin holds a version text.
        return doc && doc->is_object() && (*doc)["version"].is_string() ? (*doc)["version"].get<std::string>()
                                                                       : std::string();
    }();
    return version;
}

}  // namespace tolvar::engine
