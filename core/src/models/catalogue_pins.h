// Pins of shipped catalogue rows: the commit, SHA-256 and size the hub gave
// for a row's file (and projector) the first time it was downloaded, kept in
// "catalogue-pins.json" in the models folder.
//
// Rule: a pin is written once and never replaced; every later download and
// every start-up check is held against it. A pinned row is a further
// immutable row that hub::find_row hands out in place of the shipped one.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/catalogue.h"

namespace tolvar::models::catalogue_pins {

struct PinnedPart {
    std::string sha256;  // 64 lowercase hex
    std::uint64_t size_bytes = 0;
    friend bool operator==(const PinnedPart&, const PinnedPart&) = default;
};

struct CataloguePin {
    std::string id;
    std::string revision;  // 40 lowercase hex
    std::string sha256;    // 64 lowercase hex; of the first part for a split model
    std::uint64_t size_bytes = 0;  // the parts' sum for a split model
    std::optional<std::string> projector_sha256;
    std::optional<std::uint64_t> projector_size_bytes;
    std::vector<PinnedPart> parts;  // in the row's part order; empty for one file
    friend bool operator==(const CataloguePin&, const CataloguePin&) = default;
};

// {data folder}/models/catalogue-pins.json
std::filesystem::path pins_path(const std::filesystem::path& data_folder);

// The pins the file holds; nothing when it is absent or damaged in any way
// (not JSON, a member missing or repeated, a non-hex value, an id that is
// not a shipped chat or companion row, an id given twice).
std::vector<CataloguePin> read_pins(const std::filesystem::path& data_folder);

// Loads the file's pins into the process (start-up and the download
// manager's reload); already-pinned ids keep their rows.
void load(const std::filesystem::path& data_folder);

// Pins a shipped chat or companion row from the hub's repository answer:
// its "sha" and the "lfs" digest and size of the row's file and projector.
// When the row is already pinned the stored pin stands and is returned.
// Errors are short sentences.
std::expected<const ModelRow*, std::string> pin_from_answer(const std::filesystem::path& data_folder,
                                                            std::string_view id, std::string_view body);

// The pinned row of a shipped row or of its "{id}.mmproj" projector row.
const ModelRow* pinned_row(std::string_view id);

}  // namespace tolvar::models::catalogue_pins
