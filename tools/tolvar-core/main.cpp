// tolvar-core: runs core operations from a shell and prints JSON, so people
// and tests can look at the core from outside the app.
#include <algorithm>
#include <cstring>
#include <cstdio>
#include <iostream>

#include "command.h"
#include "engine/parent_death.h"
#include "regular_file.h"

namespace tolvar::tool {

namespace {
// A function-local static is built on first use, so commands in other source files can register
// during static initialisation, whichever file is initialised first.
std::vector<const ToolCommand*>& registry() {
    static std::vector<const ToolCommand*> list;
    return list;
}
}  // namespace

ToolCommand::ToolCommand(std::string n, std::string u, std::function<int(const Args&)> r)
    : name(std::move(n)), usage(std::move(u)), run(std::move(r)) {
    // Stores the object's address, so a command must stay in place for as long as the registry is
    // read. The subcommands are namespace-level constants for that reason.
    registry().push_back(this);
}

const std::vector<const ToolCommand*>& commands() { return registry(); }

// Declared ahead because help_command needs its address, while the body relies on helpers defined
// further down.
int help(const Args& args);
const ToolCommand help_command{"help", "[VERB]", help};

// std::endl also flushes, so a reader on a pipe gets each value at once.
void print(const json::Value& value) { std::cout << json::dump(value) << std::endl; }

int print_error(std::string_view message) {
    print(json::Value{{"error", message}});
    return 1;
}

std::expected<std::string, std::string> read_named_file(const std::string& path, std::uint64_t limit) {
    auto read = read_regular_file_or_why(path, limit);
    if (!read) {
        return std::unexpected("cannot read " + path + ": " + describe(read.error()));
    }
    return std::string(read->bytes.begin(), read->bytes.end());
}

// Gives one line per alternative, each led by the command's name: "list DIR | add DIR [A | B]" of
// a command "x" becomes "x list DIR" and "x add DIR [A | B]".
std::vector<std::string> usage_lines(const ToolCommand& command) {
    // The usage text's alternatives are split at " | " outside brackets, so
    // "(--gguf FILE | --row JSON)" stays one argument.
    std::vector<std::string> lines;
    std::string_view text = command.usage;
    int depth = 0;
    std::size_t from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '(' || text[i] == '[') ++depth;
        if (text[i] == ')' || text[i] == ']') --depth;
        // The depth is updated first, so a separator right after a closing bracket still splits.
        // Inside brackets the depth is at least 1 and the text stays whole.
        if (depth == 0 && text.substr(i).starts_with(" | ")) {
            lines.emplace_back(text.substr(from, i - from));
            from = i + 3;
        }
    }
    // The rest after the last separator is added even when empty, so a command without arguments
    // still gets a line with its bare name.
    lines.emplace_back(text.substr(from));
    for (auto& line : lines) line = line.empty() ? command.name : command.name + " " + line;
    return lines;
}

// An unregistered name prints nothing, yet the answer is still 2.
int usage_error(std::string_view name) {
    for (auto* c : commands())
        if (c->name == name)
            for (const auto& line : usage_lines(*c)) std::cerr << "usage: tolvar-core " << line << "\n";
    return 2;
}

namespace {

std::vector<const ToolCommand*> by_name() {
    // `auto` makes a copy, so sorting leaves the registry itself alone. Sorting is needed because
    // registration order across source files is not fixed.
    auto list = commands();
    std::sort(list.begin(), list.end(), [](auto* a, auto* b) { return a->name < b->name; });
    return list;
}

void print_help(std::ostream& out) {
    out << "usage: tolvar-core VERB ARGS…  (each prints JSON; DIR is a data folder, e.g. ~/.local/share/tolvar)\n";
    for (auto* c : by_name())
        for (const auto& line : usage_lines(*c)) out << "  " << line << "\n";
}

}  // namespace

// Help that was asked for goes to standard output with status 0, whereas main prints the same text
// on standard error with status 2 when no verb is given.
int help(const Args& args) {
    if (args.empty()) {
        print_help(std::cout);
        return 0;
    }
    if (args.size() != 1) return usage_error("help");
    for (auto* c : commands())
        if (c->name == args[0]) {
            for (const auto& line : usage_lines(*c)) std::cout << "tolvar-core " << line << "\n";
            return 0;
        }
    std::cerr << "tolvar-core: unknown command " << args[0] << "\n";
    return 2;
}

}  // namespace tolvar::tool

int main(int argc, char** argv) {
    using namespace tolvar::tool;
    // The engine commands start the engine behind this same program as its sitter.
    if (auto sat = tolvar::engine::parent_death::run_sitter_if_requested({argv, static_cast<std::size_t>(argc)}))
        return *sat;
    if (argc < 2) {
        print_help(std::cerr);
        return 2;
    }
    std::string name = argv[1];
    // The check on argc above guarantees a verb, so argv + 2 is at most argv + argc and a lone
    // verb gets empty Args.
    Args args(argv + 2, argv + argc);
    // The remaining arguments are passed on, so "--help web" answers as "help web" does. The plain
    // verb "help" is found through the registry below.
    if (name == "--help" || name == "-h") return help(args);
    // The command's return value becomes the exit status: 1 after print_error, 2 after
    // usage_error.
    for (auto* c : commands())
        if (c->name == name) return c->run(args);
    std::cerr << "tolvar-core: unknown command " << name << "\n";
    return 2;
}
