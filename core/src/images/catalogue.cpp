#include "images/catalogue.h"

namespace tolvar::images::catalogue {

const std::vector<models::ModelRow>& picture_model_rows() {
    static const std::vector<models::ModelRow> rows;
    return rows;
}

}  // namespace tolvar::images::catalogue
