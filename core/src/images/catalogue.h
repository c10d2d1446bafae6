// The built-in picture models, the rule each must pass to be offered (a
// licence for commercial use without use limits; every file pinned on the
// model hub with its digest and size), and the download rows through which
// the model catalogue and the download road see their files.
//
// One rule: picture files are offered only while the picture program is
// present; without it there is nothing to download and no row to find.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/catalogue.h"

namespace tolvar::images::catalogue {

struct PictureFile {
    std::string download_id;  // "img-…"
    std::string file_name;
    std::string repo;
    std::string revision;
    std::string url;
    std::string sha256;
    std::uint64_t size = 0;
    std::uint64_t memory_bytes = 0;
};

struct PictureModel {
    std::string id;
    std::string name;
    std::string maker;
    std::string licence;
    std::string licence_url;
    std::vector<PictureFile> files;
    std::optional<std::string> use_limits;
    std::uint64_t memory_bytes = 0;
};

// The configuration values of the shipped row: where each file is pinned.
struct FilePin {
    std::string repo;
    std::string revision;
    std::string sha256;
};
struct RowPins {
    std::string licence_url;
    FilePin diffusion, clip_l, t5xxl, ae;
};

bool admits_commercial_use(std::string_view licence);
// The first refusal as a sentence, or nothing when the row is admitted.
std::optional<std::string> admit(const PictureModel& row);

// The FLUX.1 schnell row with these pins.
PictureModel flux_schnell(const RowPins& pins);
// The pins this build ships; none while the revisions and digests of the
// files have not been recorded, and then no picture model is offered.
std::optional<RowPins> shipped_pins();

// The built-in list, built and admitted once (a refused shipped row stops
// the program: the built-in data itself is wrong).
const std::vector<PictureModel>& picture_models();
// One catalogue row per file of `models`, in order.
std::vector<models::ModelRow> download_rows(const std::vector<PictureModel>& models);

// Set once by start-up: whether the picture program was found.
void set_engine_present(bool present);
bool engine_present();
// The download rows of the built-in list while the program is present; none otherwise.
const std::vector<models::ModelRow>& picture_model_rows();

}  // namespace tolvar::images::catalogue
