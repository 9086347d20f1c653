// The command table: every page command, by exact name, to its handler.
//
// A handler receives the call's arguments through `Args`, which decodes them by the
// table's argument types; the first argument that cannot be decoded ends the call with
// "invalid args `{key}` for command `{name}`: {reason}". Synchronous handlers run inside
// the dispatch on the main thread; asynchronous ones run as runtime tasks. Either way the
// answer goes back exactly once, through the page queue.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace tallow {

using Answer = Result<Json>;
using ReplyFn = std::function<void(const Answer&)>;

// Thrown by `Args` when an argument cannot be decoded.
struct ArgError {
  std::string key;
  std::string reason;
};

class Args {
 public:
  explicit Args(const Json* args) : args_(args) {}

  std::string text(const char* key) const;
  std::optional<std::string> opt_text(const char* key) const;
  bool boolean(const char* key) const;
  std::optional<bool> opt_bool(const char* key) const;
  std::optional<double> opt_number(const char* key) const;
  std::optional<uint32_t> opt_u32(const char* key) const;
  Json value(const char* key) const;                 // null accepted
  std::optional<Json> opt_value(const char* key) const;  // null = not given
  std::vector<Json> list(const char* key) const;

 private:
  // The member, or null when absent. Throws when the arguments are not an object.
  const Json* find(const char* key) const;
  const Json* args_;
};

enum class CommandKind { Sync, Async };

using Handler = std::function<Answer(const Args&)>;

// Thrown by `CommandTable::add` for a name already in the table: two handlers of one
// command are a programming error that must stop the start-up, never a silent replacement.
class DuplicateCommand : public std::logic_error {
 public:
  explicit DuplicateCommand(const std::string& name)
      : std::logic_error("command `" + name + "` is registered twice") {}
};

class CommandTable {
 public:
  // Throws `DuplicateCommand` when the name is already registered; the table keeps the
  // first handler.
  void add(const std::string& name, CommandKind kind, Handler handler);
  void add_sync(const std::string& name, Handler handler) {
    add(name, CommandKind::Sync, std::move(handler));
  }
  void add_async(const std::string& name, Handler handler) {
    add(name, CommandKind::Async, std::move(handler));
  }

  // True when the name is in the table: the call is then answered (sync) or handed to a
  // task that will answer it (async). False, and nothing happens, for an unknown name.
  bool dispatch(const std::string& name, const Json& args, ReplyFn reply) const;

  // Registered names with their kinds, for the registry test.
  std::map<std::string, CommandKind> names() const;

 private:
  struct Entry {
    CommandKind kind;
    Handler handler;
  };
  std::map<std::string, Entry> entries_;
};

// Runs one handler on decoded arguments, turning argument errors and escaping exceptions
// into error answers.
Answer run_handler(const std::string& name, const Handler& handler, const Json& args);

// The process-wide table that the shell dispatches into (filled through
// shell/command_registry.h).
CommandTable& command_table();

}  // namespace tallow
