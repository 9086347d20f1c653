// A strict JSON reader for the files and records this program owns.
//
// Unlike a general parser it
//   - refuses invalid UTF-8 anywhere in a string, lone surrogate escapes and raw control
//     characters,
//   - keeps integers apart from fractions (2 is an integer, 2.0 and 2e0 are not), so typed
//     readers can refuse fractions and out-of-range values,
//   - says where it stopped: errors carry the line and column of the offending byte,
//   - lets a typed reader see every key of an object as it comes, so a key given twice is
//     noticed (nlohmann's parser keeps the last one silently).
//
// Two ways to use it:
//   - `parse_strict(text)` gives a whole document as a `Json` value; with
//     `reject_duplicate_keys` a key given twice in any object is an error with its place.
//   - `sjson::Reader` is a pull reader over the text: typed records read their members one
//     by one, skip what they do not know, and fail at the place of the first fault.
//
// Positions: lines count from 1; the column is the 1-based byte column of the offending
// byte, or of the last byte of the text when the text ended too early (0 right after a
// line break).
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace tallow::sjson {

struct Pos {
  size_t line = 1;
  size_t column = 0;
};

// A reading failure: the message, and its place when the reader tracks places.
struct Error {
  std::string message;
  std::optional<Pos> pos;
  // "message at line L column C", or the message alone without a place.
  std::string text() const;
};

// Thrown by `Reader`; carried out of the reader's public entry points as `Error`.
class ReadFailure : public std::exception {
 public:
  explicit ReadFailure(Error e) : error_(std::move(e)), what_(error_.text()) {}
  const Error& error() const { return error_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  Error error_;
  std::string what_;
};

enum class Kind { Null, Bool, Number, String, Array, Object };

// A number as written: an integer without fraction or exponent is `Unsigned` (0 and up,
// up to 2^64-1) or `Negative` (down to -2^63); every other number is `Float`. An integer
// too large for 64 bits reads as `Float`, as a fraction would.
struct Number {
  enum Type { Unsigned, Negative, Float } type = Unsigned;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0.0;
  // "integer `5`", "integer `-1`", "floating point `2.5`"
  std::string describe() const;
  Json to_json() const;
  double as_double() const;
};

class Reader {
 public:
  // With `with_positions` false, errors carry no place (for values that did not come
  // from a file).
  explicit Reader(std::string_view text, bool with_positions = true);

  // The kind of the next value, after skipping white space. Fails at the end of the text
  // ("EOF while parsing a value") or at a byte that cannot start a value.
  Kind peek();

  void read_null();
  bool read_bool();
  Number read_number();
  // Checks the next number as `read_number` would, without converting it when it
  // cannot fail to convert.
  void check_number();
  std::string read_string();
  // Checks that the next value is a string ("invalid type" otherwise) and passes over it.
  void check_string();
  // Decodes the next string into `out` (cleared first); reuses its buffer.
  void read_string_into(std::string& out);

  // Objects: `begin_object` consumes "{"; each `next_key` reads the separator, the key
  // and its colon, and answers false at the closing "}".
  void begin_object();
  bool next_key(std::string& key);
  // The same; the view stays valid until the next call.
  bool next_key(std::string_view& key);
  // Arrays: `begin_array` consumes "["; `next_element` reads the separator and answers
  // false at the closing "]".
  void begin_array();
  bool next_element();

  // Any value, whole. In objects a key given twice keeps its last value, unless
  // `reject_duplicate_keys`, which makes it an error naming the key.
  Json read_value(bool reject_duplicate_keys = false);
  // Checks and passes over any value (strings are checked for UTF-8 too).
  void skip_value();

  // Only white space may follow; else "trailing characters".
  void finish();

  // Failures at the current place (the next byte that is not white space) or at a place
  // taken earlier with `mark`.
  [[noreturn]] void fail(const std::string& message);
  [[noreturn]] void fail_at(const std::string& message, size_t offset);
  // "invalid type: {what the next value is}, expected {expected}"; consumes nothing
  // the caller needs afterwards.
  [[noreturn]] void invalid_type(const std::string& expected);
  // "duplicate field `{key}`" at the place of the key read last.
  [[noreturn]] void duplicate_field(const std::string& key);
  // "missing field `{key}`" at the current place.
  [[noreturn]] void missing_field(const std::string& key);

  // Byte offset of the next value (after white space); with `fail_at` for errors found
  // after the value was read.
  size_t mark();
  size_t key_offset() const { return key_offset_; }

  Pos position_of(size_t offset) const;
  bool with_positions() const { return with_positions_; }

 private:
  void skip_ws();
  int scan_number_grammar();  // 1: had a fraction, 2: had an exponent
  [[noreturn]] void fail_eof(const char* what);
  void expect(char c, const char* message);
  void scan_string(std::string* out);
  uint32_t read_hex4();
  void read_value_into(Json& out, bool reject_dups, int depth);
  void skip_value_at(int depth);
  void enter(int depth);

  std::string_view s_;
  size_t i_ = 0;
  bool with_positions_;
  size_t key_offset_ = 0;
  std::string key_buf_;
  // Per open container: has it produced a member yet (for the comma rule).
  std::string first_stack_;
  int depth_ = 0;
};

struct ParseOptions {
  bool reject_duplicate_keys = true;
};

// A whole document: one value and nothing after it but white space.
Result<Json> parse_strict(std::string_view text, const ParseOptions& options = {});

// The same, keeping the structured error.
std::optional<Error> parse_strict_into(std::string_view text, Json& out,
                                       const ParseOptions& options = {});

// Typed helpers for record readers. Each reads the next value and fails with the
// "invalid type"/"invalid value" text, naming what was found and what was expected.
std::string read_text(Reader& r);                     // a string
std::optional<std::string> read_opt_text(Reader& r);  // a string, or null = absent
bool read_boolean(Reader& r);
double read_f64(Reader& r);  // any number
int64_t read_i64(Reader& r);
uint64_t read_unsigned(Reader& r, uint64_t max, const char* type_name);  // e.g. "u32"

}  // namespace tallow::sjson
