// Panics: unrecoverable internal failures, and the process-wide hook that hears of them.
//
// An exception that escapes a runtime task, or one that nothing catches on any thread
// (which ends the process through std::terminate), is a panic. Each panic runs the
// installed panic hook once, on the thread that panicked, with the panic's location and
// message. Hooks form a chain: whoever installs one takes the current hook first and
// calls it from the new one (`take_panic_hook` / `set_panic_hook`). The default hook
// writes one line to standard error.
//
// `panic` throws an exception that carries its source location, so a deliberate panic
// reports where it was raised; any other exception reports the place where it was turned
// into a panic.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>

namespace tallow {

struct PanicInfo {
  std::string file;  // source file of the panic's location
  unsigned line = 0;
  // The text the panic carries: the exception's message; none for a payload that is
  // not text (an exception of a type that is not a std::exception).
  std::optional<std::string> message;
  // Who panicked: the task's tag, or "main".
  std::string thread;
  // True when the process ends right after the hook (an uncaught exception).
  bool fatal = false;

  // "{file}:{line}", a file of the program's sources named from the top of the checkout.
  std::string location() const;
};

// The exception thrown by `panic`, carrying where it was raised.
class PanicError : public std::runtime_error {
 public:
  PanicError(const std::string& message, std::source_location where)
      : std::runtime_error(message), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

[[noreturn]] void panic(const std::string& message,
                        std::source_location where = std::source_location::current());

using PanicHook = std::function<void(const PanicInfo&)>;

// Removes the installed hook and answers it (the default hook when none was installed);
// the default hook is in force until `set_panic_hook`.
PanicHook take_panic_hook();
void set_panic_hook(PanicHook hook);

// The default hook, one line on standard error: "[{thread}] task failed: {message}"
// ("unknown exception" without a message), or "[panic] {message} at {location}" for a
// fatal panic.
void default_panic_hook(const PanicInfo& info);

// Runs the installed hook. A hook that throws is ignored.
void run_panic_hook(const PanicInfo& info);

// Describes the exception being handled (inside a catch block, or in a terminate
// handler): a PanicError's own place, else `fallback`.
PanicInfo panic_info_from(std::exception_ptr e, std::string thread, std::source_location fallback);

// The short text of a source file for locations: the path from its "src/" or "tools/"
// folder on, else the path as given.
std::string short_source_path(const char* file);

// Makes an exception that nothing catches run the panic hook (as a fatal panic) before
// the process ends the way it would have. Idempotent.
void install_uncaught_exception_hook();

}  // namespace tallow
