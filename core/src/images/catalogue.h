// The built-in picture models, as the model catalogue and the download road
// see them: one ModelRow per file, built once and never changed.
//
// This build ships no picture model, so the list is empty; the lookups that
// search it (catalogue::is_picture_only, hub::find_row) already go through it.
#pragma once

#include <vector>

#include "models/catalogue.h"

namespace tolvar::images::catalogue {

const std::vector<models::ModelRow>& picture_model_rows();

}  // namespace tolvar::images::catalogue
