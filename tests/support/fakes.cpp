/*
 * Empties the shared command table in place and turns a command's callback reply into a blocking
 * call with a timeout.
 */
#include "support/fakes.h"

#include <condition_variable>
#include <memory>

#include "core/command_table.h"

namespace tallow::testing {

CommandTable& fresh_command_table() {
  command_table() = CommandTable();
  return command_table();
}

Result<Json> call_command(const std::string& name, const Json& args,
                          std::chrono::milliseconds timeout) {
  struct Slot {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Answer> answer;
    int answers = 0;
  };
  // The callback shares ownership, so a reply that comes after the timeout still has a live slot
  // to write to.
  auto slot = std::make_shared<Slot>();
  bool known = command_table().dispatch(name, args, [slot](Reply r) {
    Answer a = r.answer();
    std::lock_guard<std::mutex> lk(slot->m);
    ++slot->answers;
    if (!slot->answer) slot->answer = std::move(a);
    slot->cv.notify_all();
  });
  if (!known) return err("command " + name + " not found");
  std::unique_lock<std::mutex> lk(slot->m);
  // The predicate is tested before any waiting, so an answer already given during dispatch returns
  // at once.
  if (!slot->cv.wait_for(lk, timeout, [&] { return slot->answer.has_value(); }))
    return err("no answer within the timeout");
  return *slot->answer;
}

}  // namespace tallow::testing
