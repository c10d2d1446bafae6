// The tolvar program: the parent-death sitter when started with "--sit",
// otherwise the desktop app.
#include "shell/entry.h"

int main(int argc, char** argv) { return tolvar::shell::main_entry(argc, argv); }
