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
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace tallow {

using Answer = Result<Json>;

// A value already in its compact text (as `to_compact` writes it: valid UTF-8). Long
// answers assembled from parts kept encoded travel to the page as this text: they are
// never built as a `Json` value and never encoded twice.
struct EncodedJson {
  // Room to leave beyond the text when reserving it, so the bridge envelope can be
  // written around the text in the same buffer.
  static constexpr size_t kEnvelopeRoom = 64;
  std::string text;
  // Or, in place of `text`, a text the command keeps to answer again while it holds (the
  // library's listing while no transcript changed): shared on its way, never copied.
  std::shared_ptr<const std::string> kept;

  // The text, wherever it is.
  std::string_view view() const { return kept ? std::string_view(*kept) : std::string_view(text); }

  // A buffer to write a long answer into: the memory of the last long answer sent, when the
  // sender gave it back (`recycle`), else an empty string. An answer repeated on every visit
  // of a screen (the library's listing) then writes into pages it already has: faulting in
  // fresh ones costs more than writing the text.
  static std::string spare_buffer();
  // Keeps the buffer of an answer the page has received (one, from 1 MiB to 64 MiB).
  static void recycle(std::string&& sent);
};

// What a command answers: a value or an error (`Answer`, what nearly every handler
// returns), or a value already encoded (`EncodedJson`), which reaches the page as it is.
class Reply {
 public:
  Reply(Answer answer) : v_(std::move(answer)) {}     // NOLINT
  Reply(Err error) : v_(Answer(std::move(error))) {}  // NOLINT
  Reply(EncodedJson value) : v_(std::move(value)) {}  // NOLINT

  bool ok() const;
  // The error text; only when not `ok()`.
  const std::string& error() const;
  // The encoded value, or null when the reply holds an `Answer`.
  EncodedJson* encoded() { return std::get_if<EncodedJson>(&v_); }
  const EncodedJson* encoded() const { return std::get_if<EncodedJson>(&v_); }
  // The `Answer`, or null when the reply holds an encoded value.
  const Answer* plain() const { return std::get_if<Answer>(&v_); }
  // The reply as an `Answer`; an encoded value is parsed back (for tests and tools: the
  // page receives the text itself).
  Answer answer() const;

 private:
  std::variant<Answer, EncodedJson> v_;
};

// Receives the reply by value: an encoded answer moves on without a copy.
using ReplyFn = std::function<void(Reply)>;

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
  Json value(const char* key) const;                     // null accepted
  std::optional<Json> opt_value(const char* key) const;  // null = not given
  std::vector<Json> list(const char* key) const;

 private:
  // The member, or null when absent. Throws when the arguments are not an object.
  const Json* find(const char* key) const;
  const Json* args_;
};

enum class CommandKind { Sync, Async };

using Handler = std::function<Reply(const Args&)>;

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

  // Runs a sync command now, on the calling thread, and answers its reply; nothing (and
  // nothing happens) for an async or unknown one.
  std::optional<Reply> run_now(const std::string& name, const Json& args) const;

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
Reply run_handler(const std::string& name, const Handler& handler, const Json& args);

// The process-wide table that the page bridge dispatches into (filled by the start-up
// through `register_all_commands`, shell/command_registry.h).
CommandTable& command_table();

}  // namespace tallow
