// Reply failures: the code the front end reads and the text for the person,
// made from the errors of the core and of chat providers.
//
// One rule: the codes and text formats here are a contract with the front
// end; a conversion never fails and never cuts a detail.
#pragma once

#include <string>
#include <string_view>

#include "core_error.h"
#include "providers/types.h"

namespace tolvar::chat::service {

struct Failure {
    std::string text;
    std::string_view code;
    bool continuable = false;  // may be answered on this device instead

    static Failure from(CoreError error);
    static Failure from(providers::ProviderError error);
    // A panic of the worker or of the ticker.
    static Failure internal();
};

}  // namespace tolvar::chat::service
