// tolvar-core ask: the grounded ask on a data folder, answered only from its
// memories by its qualified model, printed as ask_question answers it.
#include "ask/ask.h"
#include "command.h"
#include "host_for_tool.h"
#include "store_for_tool.h"

namespace tolvar::tool {
namespace cmd_ask {

namespace {

const ToolCommand ask_command{"ask", "DIR QUESTION", [](const Args& args) {
                                  if (args.size() != 2) return usage_error("ask");
                                  auto db = open_shared_store(args[0]);
                                  if (!db) return print_error(db.error().message());
                                  AttachedHost attached(args[0], *db);
                                  ask::RealRetrievalBackend retrieval;
                                  ask::RealAnswerBackend answer;
                                  auto got = ask::ask_on_store(**db, args[1], retrieval, answer);
                                  if (!got) return print_error(got.error().message());
                                  print(ask::to_json(*got));
                                  return 0;
                              }};

}  // namespace

}  // namespace cmd_ask
}  // namespace tolvar::tool
