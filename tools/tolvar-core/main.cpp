// tolvar-core: runs core operations from a shell and prints JSON, so people
// and tests can look at the core from outside the app.
#include <cstdio>
#include <iostream>

#include "command.h"
#include "engine/parent_death.h"

namespace tolvar::tool {

namespace {
std::vector<const ToolCommand*>& registry() {
    static std::vector<const ToolCommand*> list;
    return list;
}
}  // namespace

ToolCommand::ToolCommand(std::string n, std::string u, std::function<int(const Args&)> r)
    : name(std::move(n)), usage(std::move(u)), run(std::move(r)) {
    registry().push_back(this);
}

const std::vector<const ToolCommand*>& commands() { return registry(); }

void print(const json::Value& value) { std::cout << json::dump(value) << std::endl; }

int print_error(std::string_view message) {
    print(json::Value{{"error", message}});
    return 1;
}

int usage_error(std::string_view name) {
    for (auto* c : commands())
        if (c->name == name) std::cerr << "usage: tolvar-core " << c->name << " " << c->usage << "\n";
    return 2;
}

}  // namespace tolvar::tool

int main(int argc, char** argv) {
    using namespace tolvar::tool;
    // The engine commands start the engine behind this same program as its sitter.
    if (auto sat = tolvar::engine::parent_death::run_sitter_if_requested({argv, static_cast<std::size_t>(argc)}))
        return *sat;
    if (argc < 2) {
        std::cerr << "usage: tolvar-core COMMAND ARGS…\n";
        for (auto* c : commands()) std::cerr << "  " << c->name << " " << c->usage << "\n";
        return 2;
    }
    std::string name = argv[1];
    Args args(argv + 2, argv + argc);
    for (auto* c : commands())
        if (c->name == name) return c->run(args);
    std::cerr << "tolvar-core: unknown command " << name << "\n";
    return 2;
}
