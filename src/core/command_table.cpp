/*
 * Keeps a table of named commands and runs their handlers on JSON arguments. Handlers read
 * arguments through Args, whose getters throw ArgError on a bad or missing value; run_handler()
 * turns that, and standard exceptions, into error answers. dispatch() runs Sync commands on the
 * calling thread and hands the others to rt::spawn, and both kinds of reply travel through the
 * page queue. A single mutex-guarded spare string lets large encoded replies reuse memory.
 */
#include "core/command_table.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>

#include "core/runtime.h"
#include "core/services.h"
#include "core/text_util.h"

namespace tallow {

namespace {

[[noreturn]] void bad(const char* key, const std::string& reason) {
  throw ArgError{key, reason};
}

[[noreturn]] void bad_type(const char* key, const Json& v, const char* expected) {
  std::string got = json_type_name(v);
  if (v.is_string()) got = "string " + Json(quote_input(v.get_ref<const std::string&>())).dump();
  bad(key, "invalid type: " + got + ", expected " + expected);
}

[[noreturn]] void missing(const char* key) {
  bad(key, std::string("missing required key ") + key);
}

}  // namespace

// Answers null when the key is absent, which required getters turn into an error and optional ones
// into nullopt. Arguments that are not an object throw instead. The pointer refers into the
// caller's JSON, so it must not outlive it.
const Json* Args::find(const char* key) const {
  if (!args_ || !args_->is_object()) {
    bad(key, "invalid type: " + std::string(args_ ? json_type_name(*args_) : "null") +
                 ", expected a map of arguments");
  }
  auto it = args_->find(key);
  if (it == args_->end()) return nullptr;
  return &*it;
}

std::string Args::text(const char* key) const {
  const Json* v = find(key);
  if (!v) missing(key);
  // A JSON null is present but not a string, so it fails here, while opt_text() treats it like an
  // absent key.
  if (!v->is_string()) bad_type(key, *v, "a string");
  return v->get<std::string>();
}

std::optional<std::string> Args::opt_text(const char* key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) bad_type(key, *v, "a string");
  return v->get<std::string>();
}

bool Args::boolean(const char* key) const {
  const Json* v = find(key);
  if (!v) missing(key);
  if (!v->is_boolean()) bad_type(key, *v, "a boolean");
  return v->get<bool>();
}

std::optional<bool> Args::opt_bool(const char* key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_boolean()) bad_type(key, *v, "a boolean");
  return v->get<bool>();
}

std::optional<double> Args::opt_number(const char* key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_number()) bad_type(key, *v, "f64");
  return v->get<double>();
}

std::optional<uint32_t> Args::opt_u32(const char* key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  // Unsigned and signed integers are stored differently, so both are range-checked: 4294967295
  // passes, 4294967296 and -1 are refused. A float such as 3.0 falls through to the type error.
  if (v->is_number_unsigned()) {
    auto n = v->get<uint64_t>();
    if (n > std::numeric_limits<uint32_t>::max())
      bad(key, "invalid value: integer `" + std::to_string(n) + "`, expected u32");
    return static_cast<uint32_t>(n);
  }
  if (v->is_number_integer()) {
    auto n = v->get<int64_t>();
    if (n >= 0 && n <= static_cast<int64_t>(std::numeric_limits<uint32_t>::max()))
      return static_cast<uint32_t>(n);
    bad(key, "invalid value: integer `" + std::to_string(n) + "`, expected u32");
  }
  bad_type(key, *v, "u32");
}

Json Args::value(const char* key) const {
  const Json* v = find(key);
  if (!v) missing(key);
  // No type check: a JSON null is a valid result here, whereas opt_value() turns it into nullopt.
  return *v;
}

std::optional<Json> Args::opt_value(const char* key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  return *v;
}

std::vector<Json> Args::list(const char* key) const {
  const Json* v = find(key);
  if (!v) missing(key);
  if (!v->is_array()) bad_type(key, *v, "a sequence");
  return std::vector<Json>(v->begin(), v->end());
}

void CommandTable::add(const std::string& name, CommandKind kind, Handler handler) {
  // try_emplace leaves an existing entry alone, so the first registration stands and the second
  // throws.
  if (!entries_.try_emplace(name, Entry{kind, std::move(handler)}).second)
    throw DuplicateCommand(name);
}

bool Reply::ok() const {
  const Answer* a = std::get_if<Answer>(&v_);
  // A reply holding encoded JSON counts as a success; errors travel in an Answer.
  return !a || a->ok();
}

const std::string& Reply::error() const {
  // Call this after ok() has answered false: on encoded JSON, std::get throws
  // std::bad_variant_access.
  return std::get<Answer>(v_).error();
}

Answer Reply::answer() const {
  if (const Answer* a = std::get_if<Answer>(&v_)) return *a;
  std::string_view text = std::get<EncodedJson>(v_).view();
  // The final false turns parse exceptions off; malformed text gives a discarded value, checked
  // next.
  Json value = Json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return err("internal error: an encoded answer is not JSON");
  return value;
}

Reply run_handler(const std::string& name, const Handler& handler, const Json& args) {
  try {
    return handler(Args(&args));
  } catch (const ArgError& e) {
    // A command "open" without its "id" answers: invalid args `id` for command `open`: missing
    // required key id.
    return err("invalid args `" + e.key + "` for command `" + name + "`: " + e.reason);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[ipc] command %s failed: %s\n", name.c_str(), e.what());
    return err(std::string("internal error: ") + e.what());
  }
}

std::optional<Reply> CommandTable::run_now(const std::string& name, const Json& args) const {
  auto it = entries_.find(name);
  // An unknown name and a command that is not Sync both give nullopt, and nothing is run.
  if (it == entries_.end() || it->second.kind != CommandKind::Sync) return std::nullopt;
  return run_handler(name, it->second.handler, args);
}

bool CommandTable::dispatch(const std::string& name, const Json& args, ReplyFn reply) const {
  auto it = entries_.find(name);
  // False means the name is unknown and `reply` will not be called.
  if (it == entries_.end()) return false;
  const Entry& entry = it->second;
  // The reply moves into the queue and on to its receiver: a long answer (a library
  // listing) is never copied.
  auto send = [reply](Reply r) {
    post_to_page_queue([reply, r = std::move(r)]() mutable { reply(std::move(r)); });
  };
  if (entry.kind == CommandKind::Sync) {
    // The handler has finished before dispatch() returns, but its answer still goes through the
    // queue.
    send(run_handler(name, entry.handler, args));
    return true;
  }
  // The task may outlive this call, so it captures its own copies of the name, handler and
  // arguments.
  Handler handler = entry.handler;
  rt::spawn(
      [name, handler, args, send] {
        // Exactly one answer, whatever happens inside the handler.
        send(run_handler(name, handler, args));
      },
      "ipc");
  return true;
}

std::map<std::string, CommandKind> CommandTable::names() const {
  std::map<std::string, CommandKind> out;
  for (const auto& [k, v] : entries_) out[k] = v.kind;
  return out;
}

CommandTable& command_table() {
  static CommandTable* t = new CommandTable();
  return *t;
}

namespace {

struct SpareBuffer {
  std::mutex mutex;
  std::string buffer;
};

SpareBuffer& spare() {
  static SpareBuffer* s = new SpareBuffer();
  return *s;
}

}  // namespace

std::string EncodedJson::spare_buffer() {
  std::string out;
  {
    std::lock_guard<std::mutex> lk(spare().mutex);
    // The swap leaves an empty string behind, so two callers cannot get the same buffer.
    out.swap(spare().buffer);
  }
  out.clear();  // the capacity stays
  return out;
}

void EncodedJson::recycle(std::string&& sent) {
  // Keeps capacities from 1 MiB to 64 MiB, both included; a buffer outside that range is left with
  // the caller.
  if (sent.capacity() < (size_t{1} << 20) || sent.capacity() > (size_t{64} << 20)) return;
  // Declared before the lock guard and therefore destroyed after it.
  std::string old;  // released outside the lock
  std::lock_guard<std::mutex> lk(spare().mutex);
  old = std::move(spare().buffer);
  spare().buffer = std::move(sent);
}

}  // namespace tallow
