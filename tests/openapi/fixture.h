// The OpenAPI tests' shared pieces: the fixture documents, a small document
// built in the test, and a registry behind its own lock as the chat has one.
#pragma once

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "json.h"
#include "openapi/service.h"

namespace tolvar::openapi {

inline std::string fixture(const std::string& name) {
    std::ifstream in(std::string(TOLVAR_SOURCE_DIR) + "/tests/fixtures/openapi/" + name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A document of one server and the given paths.
inline std::string document(const json::Value& paths, std::string_view server = "https://api.example.com") {
    json::Value doc = {{"openapi", "3.0.1"}, {"info", {{"title", "Test API"}}},
                       {"servers", json::Value::array({{{"url", server}}})}, {"paths", paths}};
    return json::dump(doc);
}

struct LockedRegistry {
    std::mutex lock;
    tools::ToolRegistry registry;
    ChangeTools change() {
        return [this](const std::function<void(tools::ToolRegistry&)>& f) {
            std::lock_guard guard(lock);
            f(registry);
        };
    }
    std::vector<std::string> names() {
        std::lock_guard guard(lock);
        std::vector<std::string> out;
        for (const auto& t : registry.tools()) out.push_back(t->spec().name);
        return out;
    }
};

}  // namespace tolvar::openapi
