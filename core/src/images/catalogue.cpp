#include "images/catalogue.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "network/deployment.h"
#include "utf8.h"

namespace tolvar::images::catalogue {

namespace {

std::atomic<bool> program_found{false};

std::string hub_origin() { return fmt::format("https://{}", network::build_hosts.model_hub_domain); }

std::string trimmed(std::string_view text) {
    if (!utf8::is_valid(text)) return std::string(text);
    return std::string(utf8::trim(text));
}

bool is_hex(std::string_view text) {
    return text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool has_white_space(std::string_view text) {
    if (!utf8::is_valid(text)) return text.find_first_of(" \t\r\n\v\f") != std::string_view::npos;
    std::size_t at = 0;
    while (at < text.size())
        if (utf8::is_white_space(utf8::next(text, at))) return true;
    return false;
}

PictureFile pinned_file(std::string download_id, std::string file_name, const FilePin& pin, std::uint64_t size,
                        std::uint64_t memory) {
    PictureFile file;
    file.download_id = std::move(download_id);
    file.file_name = std::move(file_name);
    file.repo = pin.repo;
    file.revision = pin.revision;
    file.url = fmt::format("{}/{}/resolve/{}/{}", hub_origin(), pin.repo, pin.revision, file.file_name);
    file.sha256 = pin.sha256;
    file.size = size;
    file.memory_bytes = memory;
    return file;
}

}  // namespace

bool admits_commercial_use(std::string_view licence) {
    const std::string name = trimmed(licence);
    for (std::string_view allowed : {"MIT", "ISC", "BSD-2-Clause", "BSD-3-Clause", "Apache-2.0"})
        if (name == allowed) return true;
    return false;
}

std::optional<std::string> admit(const PictureModel& row) {
    const std::string id = trimmed(row.id);
    if (id.empty()) return "a row needs an id";
    if (trimmed(row.name).empty()) return fmt::format("{}: a row needs a name", id);
    if (trimmed(row.maker).empty()) return fmt::format("{}: a row needs a maker", id);
    static constexpr std::pair<std::string_view, std::string_view> refused[] = {
        {"flux-dev", "FLUX.1 dev is non-commercial"},
        {"flux-kontext-dev", "FLUX.1 Kontext dev is non-commercial"},
        {"flux-dev-gguf", "FLUX.1 dev is non-commercial"},
        {"sdxl-base", "CreativeML OpenRAIL++-M carries use limits"},
        {"sd15", "CreativeML OpenRAIL-M carries use limits"},
    };
    for (const auto& [refused_id, reason] : refused)
        if (id == refused_id) return fmt::format("{}: {}", id, reason);
    if (trimmed(row.licence).empty()) return fmt::format("{}: the licence must be named", id);
    if (!admits_commercial_use(row.licence))
        return fmt::format("{}: licence {} does not allow commercial use", id, row.licence);
    if (row.use_limits) return fmt::format("{}: a licence with use limits is not offered", id);
    if (row.licence_url.size() < 8 || !row.licence_url.starts_with("https://") || has_white_space(row.licence_url))
        return fmt::format("{}: licence_url must be an https link", id);
    if (row.files.empty()) return fmt::format("{}: a row needs at least one file", id);
    const std::string origin = hub_origin() + "/";
    for (const auto& file : row.files) {
        const std::string& name = file.file_name;
        if (name.find('/') != std::string::npos || trimmed(name).empty())
            return fmt::format("{}: {} must be a bare file name", id, name);
        if (!file.url.starts_with(origin)) return fmt::format("{}: {} is not a Hugging Face URL", id, name);
        if (!file.url.ends_with(name)) return fmt::format("{}: {} resolves to another file", id, name);
        const std::size_t resolve = file.url.find("/resolve/");
        bool pinned = resolve != std::string::npos;
        if (pinned) {
            const std::size_t from = resolve + 9;
            const std::size_t to = file.url.find('/', from);
            const std::string_view revision =
                std::string_view(file.url).substr(from, to == std::string::npos ? std::string::npos : to - from);
            pinned = equal_ignoring_ascii_case(revision, file.revision);
        }
        if (!pinned) return fmt::format("{}: {} is not pinned to its revision", id, name);
        if (file.sha256.size() != 64 || !is_hex(file.sha256)) return fmt::format("{}: {} needs a 64-hex SHA-256", id, name);
        if (file.sha256.find_first_of("ABCDEF") != std::string::npos)
            return fmt::format("{}: {} SHA-256 must be lowercase", id, name);
        if (file.size == 0) return fmt::format("{}: {} has no size", id, name);
        const std::string download_id = trimmed(file.download_id);
        if (download_id.size() <= 3 || !file.download_id.starts_with("img-"))
            return fmt::format("{}: {} needs an img- download id", id, name);
    }
    return std::nullopt;
}

PictureModel flux_schnell(const RowPins& pins) {
    PictureModel row;
    row.id = "flux-schnell";
    row.name = "FLUX.1 schnell";
    row.maker = "Black Forest Labs";
    row.licence = "Apache-2.0";
    row.licence_url = pins.licence_url;
    row.memory_bytes = 14'000'000'000;
    row.files = {
        pinned_file("img-flux-schnell-diffusion", "flux1-schnell-Q4_0.gguf", pins.diffusion, 6'770'707'360, 7'200'000'000),
        pinned_file("img-flux-schnell-clip-l", "clip_l.safetensors", pins.clip_l, 246'144'152, 400'000'000),
        pinned_file("img-flux-schnell-t5xxl", "t5xxl_fp8_e4m3fn.safetensors", pins.t5xxl, 4'893'934'904, 5'200'000'000),
        pinned_file("img-flux-schnell-ae", "ae.safetensors", pins.ae, 335'304'388, 400'000'000),
    };
    return row;
}

std::optional<RowPins> shipped_pins() {
    // The hub revisions and SHA-256 digests of the four files are release
    // data that has not been recorded for this build; without them no file
    // can be verified, so none is offered.
    return std::nullopt;
}

const std::vector<PictureModel>& picture_models() {
    static const std::vector<PictureModel> list = [] {
        std::vector<PictureModel> rows;
        if (auto pins = shipped_pins()) rows.push_back(flux_schnell(*pins));
        for (const auto& row : rows)
            if (auto refusal = admit(row)) {
                std::fprintf(stderr, "shipped picture row refused: %s\n", refusal->c_str());
                std::abort();
            }
        return rows;
    }();
    return list;
}

std::vector<models::ModelRow> download_rows(const std::vector<PictureModel>& list) {
    std::vector<models::ModelRow> rows;
    for (const auto& model : list)
        for (const auto& file : model.files) {
            models::ModelRow row;
            row.id = file.download_id;
            row.name = fmt::format("{} \u2014 {}", model.name, file.file_name);
            row.family = model.name;
            const std::size_t dot = file.file_name.rfind('.');
            row.quant = dot == std::string::npos ? file.file_name : file.file_name.substr(0, dot);
            row.provider = model.maker;
            row.filename = file.file_name;
            row.url = file.url;
            row.repo = file.repo;
            row.revision = file.revision;
            row.sha256 = file.sha256;
            row.size_bytes = file.size;
            row.licence = model.licence;
            row.licence_url = model.licence_url;
            row.note = "A picture model";
            rows.push_back(std::move(row));
        }
    return rows;
}

void set_engine_present(bool present) { program_found.store(present); }
bool engine_present() { return program_found.load(); }

const std::vector<models::ModelRow>& picture_model_rows() {
    static const std::vector<models::ModelRow> none;
    static const std::vector<models::ModelRow> rows = download_rows(picture_models());
    return engine_present() ? rows : none;
}

}  // namespace tolvar::images::catalogue
