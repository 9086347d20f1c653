/*
 * Reads JSON text through a cursor, i_, either piece by piece (peek, then the matching read, or
 * the begin and next calls for containers) or as whole values that are built or skipped. Both ways
 * share the same scanners, so they accept the same syntax. first_stack_ keeps one mark per open
 * container and serves both the comma rules and the depth limit. Failures are thrown by fail_at as
 * ReadFailure, and parse_strict_into turns them into a returned Error. The read helpers at the end
 * check the kind first, so a mismatch names what was found and what was expected.
 */
#include "core/strict_json.h"

#include "core/text_util.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_set>

namespace tallow::sjson {

namespace {

constexpr int kMaxDepth = static_cast<int>(kMaxJsonDepth);

// Splits the code point into six-bit groups behind a lead byte that tells the length: U+20AC
// becomes E2 82 AC. Surrogates must not get here; scan_string has joined or refused them.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string format_double(double f) {
  // Shortest form that reads back; integral values keep a ".0" so they read as fractions.
  Json j(f);
  return j.dump();
}

}  // namespace

std::string Error::text() const {
  if (!pos) return message;
  return message + " at line " + std::to_string(pos->line) + " column " +
         std::to_string(pos->column);
}

std::string Number::describe() const {
  switch (type) {
    case Unsigned:
      return "integer `" + std::to_string(u) + "`";
    case Negative:
      return "integer `" + std::to_string(i) + "`";
    case Float:
      return "floating point `" + format_double(f) + "`";
  }
  return "number";
}

Json Number::to_json() const {
  switch (type) {
    case Unsigned:
      return Json(u);
    case Negative:
      return Json(i);
    case Float:
      return Json(f);
  }
  return Json();
}

double Number::as_double() const {
  switch (type) {
    case Unsigned:
      return static_cast<double>(u);
    case Negative:
      return static_cast<double>(i);
    case Float:
      return f;
  }
  return 0.0;
}

Reader::Reader(std::string_view text, bool with_positions)
    : s_(text), with_positions_(with_positions) {}

// Counts lines from the start of the text on each call, a cost paid only when something fails.
// Columns count bytes from 1: in "a", newline, "bc", offset 3 is column 2 of its line. At the end
// of the text the column is the length of the last line, so "[1," cut off there reports column 3,
// the last byte present.
Pos Reader::position_of(size_t offset) const {
  Pos p;
  size_t line_start = 0;
  size_t end = offset < s_.size() ? offset : s_.size();
  for (size_t k = 0; k < end; ++k) {
    if (s_[k] == '\n') {
      ++p.line;
      line_start = k + 1;
    }
  }
  if (offset < s_.size()) {
    p.column = offset - line_start + 1;
  } else {
    p.column = s_.size() - line_start;
  }
  return p;
}

// Always throws, which is why callers such as peek and read_bool end on it without a return.
void Reader::fail_at(const std::string& message, size_t offset) {
  Error e{message, std::nullopt};
  if (with_positions_) e.pos = position_of(offset);
  throw ReadFailure(std::move(e));
}

void Reader::fail(const std::string& message) {
  // Moves to the next token, so the position names that token and not the blanks before it.
  skip_ws();
  fail_at(message, i_);
}

// The place is the end of the text wherever the cursor stands, so callers need not move it there
// first.
void Reader::fail_eof(const char* what) {
  fail_at(std::string("EOF while parsing ") + what, s_.size());
}

void Reader::skip_ws() {
  const char* p = s_.data() + i_;
  const char* end = s_.data() + s_.size();
  while (p < end) {
    unsigned char c = static_cast<unsigned char>(*p);
    // The byte is unsigned, so those from 0x80 up stop here too. Control characters other than
    // newline, return and tab stop at the last test.
    if (c > ' ') break;
    if (c == ' ') {
      // Indentation comes in runs of spaces.
      uint64_t x;
      while (p + 8 <= end && (std::memcpy(&x, p, 8), x == 0x2020202020202020ull)) p += 8;
      while (p < end && *p == ' ') ++p;
      continue;
    }
    if (c != '\n' && c != '\r' && c != '\t') break;
    ++p;
  }
  i_ = static_cast<size_t>(p - s_.data());
}

void Reader::check_string() {
  if (peek() != Kind::String) invalid_type("a string");
  // A null target runs all the string checks without building the text.
  scan_string(nullptr);
}

// Skips blanks first, so the offset is that of the token itself. Take it before reading a value
// that an error may have to point back to, since reading moves the cursor.
size_t Reader::mark() {
  skip_ws();
  return i_;
}

void Reader::expect(char c, const char* message) {
  skip_ws();
  if (i_ >= s_.size()) fail_eof("a value");
  if (s_[i_] != c) fail_at(message, i_);
  ++i_;
}

// Decides from the first byte and consumes only whitespace. A Kind is therefore a promise about
// the start of the token alone: "txt" answers Bool and fails later in read_bool.
Kind Reader::peek() {
  skip_ws();
  if (i_ >= s_.size()) fail_eof("a value");
  switch (s_[i_]) {
    case 'n':
      return Kind::Null;
    case 't':
    case 'f':
      return Kind::Bool;
    case '"':
      return Kind::String;
    case '[':
      return Kind::Array;
    case '{':
      return Kind::Object;
    case '-':
      return Kind::Number;
    default:
      if (s_[i_] >= '0' && s_[i_] <= '9') return Kind::Number;
      fail_at("expected value", i_);
  }
}

void Reader::read_null() {
  skip_ws();
  if (s_.substr(i_, 4) != "null") {
    // A text that ends inside the word, such as "nu", is reported as cut off, while "nux" is a
    // wrong value.
    if (s_.size() - i_ < 4 && s_.substr(i_) == std::string_view("null").substr(0, s_.size() - i_))
      fail_eof("a value");
    fail_at("expected value", i_);
  }
  i_ += 4;
}

bool Reader::read_bool() {
  skip_ws();
  for (auto [word, val] : {std::pair<std::string_view, bool>{"true", true}, {"false", false}}) {
    if (s_.substr(i_, word.size()) == word) {
      i_ += word.size();
      return val;
    }
    // Same distinction as in read_null: "tr" at the end of the text is cut off, and "trx" matches
    // neither word and reaches the error below.
    size_t left = s_.size() - i_;
    if (left < word.size() && s_.substr(i_) == word.substr(0, left) && left > 0)
      fail_eof("a value");
  }
  fail_at("expected value", i_);
}

void Reader::check_number() {
  skip_ws();
  size_t start = i_;
  bool exponent = (scan_number_grammar() & 2) != 0;
  // Only an exponent or a very long number can leave the range of a double.
  if (exponent || i_ - start > 300) {
    // Back to the first character, since the grammar scan has already passed the number. 1e400 is
    // valid grammar and fails only in read_number. Without an exponent, 300 characters stay below
    // 10^300, which a double can hold, so the conversion is skipped for them.
    i_ = start;
    read_number();
  }
}

// Moves past one number and answers its shape: bit 1 for a fraction, bit 2 for an exponent, 0 for
// a plain integer. "-12.5e3" gives 3. A number that breaks off at the end of the text, such as
// "1." or "1e", is reported as cut off and not as invalid.
int Reader::scan_number_grammar() {
  int shape = 0;
  auto digit = [&](size_t k) { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; };
  if (i_ < s_.size() && s_[i_] == '-') ++i_;
  if (i_ >= s_.size()) fail_eof("a value");
  if (!digit(i_)) fail_at("invalid number", i_);
  if (s_[i_] == '0') {
    ++i_;
    // A leading zero must stand alone: "0.5" passes and "01" fails at the 1.
    if (digit(i_)) fail_at("invalid number", i_);
  } else {
    while (digit(i_)) ++i_;
  }
  if (i_ < s_.size() && s_[i_] == '.') {
    shape |= 1;
    ++i_;
    if (i_ >= s_.size()) fail_eof("a value");
    if (!digit(i_)) fail_at("invalid number", i_);
    while (digit(i_)) ++i_;
  }
  if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
    shape |= 2;
    ++i_;
    if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    if (i_ >= s_.size()) fail_eof("a value");
    if (!digit(i_)) fail_at("invalid number", i_);
    while (digit(i_)) ++i_;
  }
  return shape;
}

// Keeps integers exact as long as they fit 64 bits and falls back to a double otherwise:
// 18446744073709551615 is Unsigned, one more is Float. A fraction or exponent makes it Float even
// when the value is whole, so 1.0 and 1e2 are not integers to the typed readers below.
Number Reader::read_number() {
  skip_ws();
  size_t start = i_;
  bool neg = i_ < s_.size() && s_[i_] == '-';
  int shape = scan_number_grammar();
  bool is_float = shape != 0;
  const char* b = s_.data() + start;
  const char* e = s_.data() + i_;
  Number n;
  if (!is_float) {
    if (neg) {
      int64_t v = 0;
      auto r = std::from_chars(b, e, v);
      if (r.ec == std::errc() && r.ptr == e) {
        n.type = Number::Negative;
        n.i = v;
        if (v == 0) {  // "-0" is zero
          n.type = Number::Unsigned;
          n.u = 0;
        }
        return n;
      }
    } else {
      uint64_t v = 0;
      auto r = std::from_chars(b, e, v);
      if (r.ec == std::errc() && r.ptr == e) {
        n.type = Number::Unsigned;
        n.u = v;
        return n;
      }
    }
    // Too large for 64 bits: read as a float.
  }
  double d = 0.0;
  auto r = std::from_chars(b, e, d);
  // Out of range is let through here because from_chars reports it for values too large and too
  // small alike; the block below tells them apart.
  if (r.ptr != e || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)) {
    fail_at("invalid number", start);
  }
  if (r.ec == std::errc::result_out_of_range || !std::isfinite(d)) {
    // Underflow reads as zero; overflow is an error. Which one it is follows from the
    // decimal magnitude: the place of the first significant digit plus the exponent.
    const char* p = neg ? b + 1 : b;
    int64_t int_digits = 0, lead_zeros = 0;
    bool in_int = true, seen_nonzero = false;
    for (; p < e && *p != 'e' && *p != 'E'; ++p) {
      if (*p == '.') {
        in_int = false;
        continue;
      }
      if (in_int) {
        if (seen_nonzero || *p != '0') {
          seen_nonzero = true;
          ++int_digits;
        }
      } else if (!seen_nonzero) {
        if (*p == '0')
          ++lead_zeros;
        else
          seen_nonzero = true;
      }
    }
    int64_t exp10 = 0;
    if (p < e) {
      ++p;
      bool eneg = *p == '-';
      if (*p == '-' || *p == '+') ++p;
      // The cap keeps the next multiplication by ten far from overflowing however many exponent
      // digits there are, and is large enough to keep the sign of the result for texts of ordinary
      // length.
      for (; p < e; ++p) exp10 = std::min<int64_t>(exp10 * 10 + (*p - '0'), 1'000'000'000);
      if (eneg) exp10 = -exp10;
    }
    // The power of ten of the first significant digit. 1e400 has one integer digit, giving 0 +
    // 400, which is an overflow. 0.00012e-400 has no integer digit and three leading zeros, giving
    // -4 - 400 = -404, which reads as zero.
    int64_t magnitude = (int_digits > 0 ? int_digits - 1 : -(lead_zeros + 1)) + exp10;
    bool tiny = magnitude < 0;
    if (!tiny) fail_at("number out of range", start);
    d = neg ? -0.0 : 0.0;
  }
  n.type = Number::Float;
  n.f = d;
  return n;
}

// Takes exactly four digits, highest first, and leaves the cursor behind them: "20AC" builds 2,
// 0x20, 0x20A, 0x20AC. The caller has already passed the backslash and the u.
uint32_t Reader::read_hex4() {
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    if (i_ >= s_.size()) fail_eof("a string");
    char c = s_[i_];
    const int d = hex_value(c);
    if (d < 0) fail_at("invalid escape", i_);
    v = v * 16 + static_cast<uint32_t>(d);
    ++i_;
  }
  return v;
}

// At the opening quote. Decodes into `out` when given, else only checks.
void Reader::scan_string(std::string* out) {
  skip_ws();
  if (i_ >= s_.size()) fail_eof("a value");
  if (s_[i_] != '"') fail_at("expected string", i_);
  ++i_;
  for (;;) {
    // Plain bytes are only counted from here and then appended in one piece, not one by one.
    size_t run = i_;
    // Eight bytes at a time while none of them is a quote, a backslash, a control
    // character or the start of a multi-byte character.
    while (i_ + 8 <= s_.size()) {
      uint64_t x;
      std::memcpy(&x, s_.data() + i_, 8);
      constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
      auto has_zero = [](uint64_t v) { return (v - ones) & ~v & highs; };
      // Each term sets the high bit of a byte that needs a closer look: set already, below 0x20,
      // or equal to a quote or backslash, which the XOR turns into zero. A borrow may also mark
      // the byte above a real hit, but never without one, so the test against zero is exact. Byte
      // order does not matter for the same reason.
      uint64_t special = (x & highs) | ((x - ones * 0x20) & ~x & highs) |
                         has_zero(x ^ (ones * '"')) | has_zero(x ^ (ones * '\\'));
      if (special) break;
      i_ += 8;
    }
    // Finds the exact byte that stopped the wide loop, and covers the last bytes when fewer than
    // eight remain.
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++i_;
    }
    if (out && i_ > run) out->append(s_.data() + run, i_ - run);
    if (i_ >= s_.size()) fail_eof("a string");
    unsigned char c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      ++i_;
      return;
    }
    if (c < 0x20) fail_at("control character (\\u0000-\\u001F) found while parsing a string", i_);
    if (c >= 0x80) {
      // A length of 0 marks a malformed sequence. Otherwise the bytes are copied as they are and
      // scanning returns to the fast path.
      size_t n = utf8_char_length(s_, i_);
      if (n == 0) fail_at("invalid unicode code point", i_);
      if (out) out->append(s_.data() + i_, n);
      i_ += n;
      continue;
    }
    // Backslash escape.
    ++i_;
    if (i_ >= s_.size()) fail_eof("a string");
    // From here the cursor is behind the escape letter, so i_ - 1 is the letter and i_ - 2 the
    // backslash in the error places below.
    char e = s_[i_++];
    char simple = 0;
    switch (e) {
      case '"':
        simple = '"';
        break;
      case '\\':
        simple = '\\';
        break;
      case '/':
        simple = '/';
        break;
      case 'b':
        simple = '\b';
        break;
      case 'f':
        simple = '\f';
        break;
      case 'n':
        simple = '\n';
        break;
      case 'r':
        simple = '\r';
        break;
      case 't':
        simple = '\t';
        break;
      case 'u': {
        size_t at = i_ - 2;
        uint32_t cp = read_hex4();
        // A trailing surrogate is valid only as the second half of a pair, and that half is read
        // further down, so one seen here has no partner.
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail_at("lone trailing surrogate in hex escape", at);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
            if (i_ + 1 >= s_.size() && i_ >= s_.size()) fail_eof("a string");
            fail_at("lone leading surrogate in hex escape", at);
          }
          i_ += 2;
          uint32_t lo = read_hex4();
          if (lo < 0xDC00 || lo > 0xDFFF) fail_at("lone leading surrogate in hex escape", at);
          // Each half carries ten bits above 0xFFFF. D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
          // 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        if (out) append_utf8(*out, cp);
        continue;
      }
      default:
        fail_at("invalid escape", i_ - 1);
    }
    if (out) *out += simple;
  }
}

std::string Reader::read_string() {
  std::string out;
  scan_string(&out);
  return out;
}

// Lets a caller reuse one buffer. After a failure the buffer holds whatever was decoded before it.
void Reader::read_string_into(std::string& out) {
  out.clear();
  scan_string(&out);
}

// Called with the number of open containers including the new one, after its bracket was consumed,
// hence i_ - 1. The limit bounds the recursion of read_value_into and skip_value_at, which would
// otherwise grow the stack with the input.
void Reader::enter(int depth) {
  if (depth > kMaxDepth) fail_at("recursion limit exceeded", i_ - 1);
}

void Reader::begin_object() {
  expect('{', "expected `{`");
  enter(static_cast<int>(first_stack_.size()) + 1);
  // The mark '1' means nothing has been read in this container yet, so the next call expects no
  // comma. It is popped when the closing bracket is read.
  first_stack_.push_back('1');
}

// Steps to the next member and answers false once the closing brace is consumed. After true the
// cursor is behind the colon, and the caller must read or skip exactly one value before calling
// again. The view points into the text or into key_buf_, which a later key may overwrite, so copy
// it if it has to outlive the next key, nested ones included.
bool Reader::next_key(std::string_view& key) {
  skip_ws();
  if (i_ >= s_.size()) fail_eof("an object");
  bool first = !first_stack_.empty() && first_stack_.back() == '1';
  if (s_[i_] == '}') {
    ++i_;
    first_stack_.pop_back();
    return false;
  }
  if (!first) {
    if (s_[i_] != ',') fail_at("expected `,` or `}`", i_);
    ++i_;
    skip_ws();
    if (i_ >= s_.size()) fail_eof("an object");
    // Checked only after a comma, so "{}" is fine and "{"a":1,}" is not.
    if (s_[i_] == '}') fail_at("trailing comma", i_);
  }
  if (s_[i_] != '"') fail_at("key must be a string", i_);
  // Holds the place of the latest key at any depth. duplicate_field relies on it, so call that
  // before reading a nested object.
  key_offset_ = i_;
  // A key of plain ASCII without escapes is used where it stands; others are decoded.
  size_t j = i_ + 1;
  while (j < s_.size()) {
    unsigned char c = static_cast<unsigned char>(s_[j]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++j;
  }
  if (j < s_.size() && s_[j] == '"') {
    key = s_.substr(i_ + 1, j - i_ - 1);
    i_ = j + 1;
  } else {
    // The cursor still stands at the opening quote, so scan_string reads the key from its start.
    // Unterminated keys and control characters also come this way and get their error there.
    key_buf_.clear();
    scan_string(&key_buf_);
    key = key_buf_;
  }
  skip_ws();
  if (i_ >= s_.size()) fail_eof("an object");
  if (s_[i_] != ':') fail_at("expected `:`", i_);
  ++i_;
  first_stack_.back() = '0';
  return true;
}

bool Reader::next_key(std::string& key) {
  std::string_view view;
  if (!next_key(view)) return false;
  // Copies the text, so this overload is the one to use when the key must survive reading its
  // value.
  key.assign(view);
  return true;
}

void Reader::begin_array() {
  expect('[', "expected `[`");
  enter(static_cast<int>(first_stack_.size()) + 1);
  first_stack_.push_back('1');
}

// Like next_key, but on true the cursor stands at the element, which the caller must read or skip
// before the next call.
bool Reader::next_element() {
  skip_ws();
  if (i_ >= s_.size()) fail_eof("a list");
  bool first = !first_stack_.empty() && first_stack_.back() == '1';
  if (s_[i_] == ']') {
    ++i_;
    first_stack_.pop_back();
    return false;
  }
  if (!first) {
    if (s_[i_] != ',') fail_at("expected `,` or `]`", i_);
    ++i_;
    skip_ws();
    if (i_ >= s_.size()) fail_eof("a list");
    if (s_[i_] == ']') fail_at("trailing comma", i_);
  }
  first_stack_.back() = '0';
  return true;
}

// Fills `out` in place, recursing for containers. The depth limit is enforced through begin_array
// and begin_object.
void Reader::read_value_into(Json& out, bool reject_dups, int depth) {
  switch (peek()) {
    case Kind::Null:
      read_null();
      out = nullptr;
      return;
    case Kind::Bool:
      out = read_bool();
      return;
    case Kind::Number:
      out = read_number().to_json();
      return;
    case Kind::String: {
      std::string s;
      scan_string(&s);
      out = std::move(s);
      return;
    }
    case Kind::Array: {
      begin_array();
      out = Json::array();
      while (next_element()) {
        // Adds a placeholder and reads straight into it, so a nested value is not built elsewhere
        // and moved in.
        out.push_back(nullptr);
        read_value_into(out.back(), reject_dups, depth + 1);
      }
      return;
    }
    case Kind::Object: {
      begin_object();
      out = Json::object();
      auto& obj = out.get_ref<Json::object_t&>();
      // The ordered map looks keys up one by one; a hash set keeps large objects linear.
      std::unordered_set<std::string> seen;
      std::string key;
      while (next_key(key)) {
        size_t key_at = key_offset_;
        bool dup;
        // Small objects are searched directly. When the 17th key arrives, the set is filled once
        // with the 16 stored ones; from then on its insert both tests and records a key.
        if (obj.size() < 16) {
          dup = obj.find(key) != obj.end();
        } else {
          if (seen.empty())
            for (auto& kv : obj) seen.insert(kv.first);
          dup = !seen.insert(key).second;
        }
        if (dup && reject_dups) fail_at("duplicate field `" + key + "`", key_at);
        Json v;
        read_value_into(v, reject_dups, depth + 1);
        if (dup) {
          // The last value wins but keeps the first one's place: {"a":1,"b":2,"a":3} becomes a =
          // 3, b = 2.
          obj.find(key)->second = std::move(v);
        } else {
          if (!seen.empty()) seen.insert(key);
          obj.emplace_back(std::move(key), std::move(v));
          key = std::string();
        }
      }
      return;
    }
  }
}

Json Reader::read_value(bool reject_duplicate_keys) {
  Json out;
  read_value_into(out, reject_duplicate_keys, 0);
  return out;
}

// Walks a value with the same syntax, range and depth checks as reading it, but builds no tree.
// Repeated keys pass unnoticed here.
void Reader::skip_value_at(int depth) {
  switch (peek()) {
    case Kind::Null:
      read_null();
      return;
    case Kind::Bool:
      read_bool();
      return;
    case Kind::Number:
      check_number();
      return;
    case Kind::String:
      scan_string(nullptr);
      return;
    case Kind::Array:
      begin_array();
      while (next_element()) skip_value_at(depth + 1);
      return;
    case Kind::Object: {
      begin_object();
      std::string key;
      while (next_key(key)) skip_value_at(depth + 1);
      return;
    }
  }
}

void Reader::skip_value() {
  skip_value_at(0);
}

// To be called after the top-level value. Blanks may follow it, but "1 2" fails at the 2.
void Reader::finish() {
  skip_ws();
  if (i_ < s_.size()) fail_at("trailing characters", i_);
}

// Names the value found next to the type wanted: 5 read as text gives "invalid type: integer `5`,
// expected a string". Scalars are read to quote them, so a malformed one raises its own syntax
// error instead. Containers are only named, not read.
void Reader::invalid_type(const std::string& expected) {
  // Taken before the value is read, because the error belongs at its start.
  size_t at = mark();
  std::string found;
  switch (peek()) {
    case Kind::Null:
      found = "null";
      break;
    case Kind::Bool:
      found = std::string("boolean `") + (read_bool() ? "true" : "false") + "`";
      break;
    case Kind::Number:
      found = read_number().describe();
      break;
    case Kind::String: {
      std::string s;
      scan_string(&s);
      found = "string " + Json(quote_input(s)).dump();
      break;
    }
    case Kind::Array:
      found = "sequence";
      break;
    case Kind::Object:
      found = "map";
      break;
  }
  fail_at("invalid type: " + found + ", expected " + expected, at);
}

void Reader::duplicate_field(const std::string& key) {
  fail_at("duplicate field `" + key + "`", key_offset_);
}

void Reader::missing_field(const std::string& key) {
  // The place is the end of the object just read.
  fail_at("missing field `" + key + "`", i_ == 0 ? 0 : i_ - 1);
}

std::optional<Error> parse_strict_into(std::string_view text, Json& out,
                                       const ParseOptions& options) {
  try {
    Reader r(text);
    // A failure inside the value leaves `out` as it was. Trailing characters are found only
    // afterwards, so `out` is then already replaced although an error is returned.
    out = r.read_value(options.reject_duplicate_keys);
    r.finish();
    return std::nullopt;
  } catch (const ReadFailure& f) {
    return f.error();
  }
}

Result<Json> parse_strict(std::string_view text, const ParseOptions& options) {
  Json out;
  if (auto e = parse_strict_into(text, out, options)) return err(e->text());
  return out;
}

std::string read_text(Reader& r) {
  if (r.peek() != Kind::String) r.invalid_type("a string");
  return r.read_string();
}

// Null gives nullopt, which stays distinct from an empty string. An absent field is the caller's
// to handle.
std::optional<std::string> read_opt_text(Reader& r) {
  Kind k = r.peek();
  if (k == Kind::Null) {
    r.read_null();
    return std::nullopt;
  }
  if (k != Kind::String) r.invalid_type("a string");
  return r.read_string();
}

bool read_boolean(Reader& r) {
  if (r.peek() != Kind::Bool) r.invalid_type("a boolean");
  return r.read_bool();
}

double read_f64(Reader& r) {
  if (r.peek() != Kind::Number) r.invalid_type("f64");
  // Integers are accepted too. Beyond 2^53 they may be rounded to the nearest double.
  return r.read_number().as_double();
}

int64_t read_i64(Reader& r) {
  if (r.peek() != Kind::Number) r.invalid_type("i64");
  size_t at = r.mark();
  Number n = r.read_number();
  switch (n.type) {
    case Number::Negative:
      return n.i;
    case Number::Unsigned:
      // 9223372036854775808 is one too many and counts as an invalid value, while 1.0 is an
      // invalid type although it is whole.
      if (n.u > static_cast<uint64_t>(INT64_MAX))
        r.fail_at("invalid value: " + n.describe() + ", expected i64", at);
      return static_cast<int64_t>(n.u);
    case Number::Float:
      r.fail_at("invalid type: " + n.describe() + ", expected i64", at);
  }
  return 0;
}

// One reader for all unsigned widths: `max` sets the range and `type_name` only the wording. With
// a max of 255, 255 passes and 256 is an invalid value. -1 is an invalid value too, but "-0"
// passes, since read_number has made it an unsigned zero.
uint64_t read_unsigned(Reader& r, uint64_t max, const char* type_name) {
  if (r.peek() != Kind::Number) r.invalid_type(type_name);
  size_t at = r.mark();
  Number n = r.read_number();
  switch (n.type) {
    case Number::Unsigned:
      if (n.u > max) r.fail_at("invalid value: " + n.describe() + ", expected " + type_name, at);
      return n.u;
    case Number::Negative:
      r.fail_at("invalid value: " + n.describe() + ", expected " + type_name, at);
    case Number::Float:
      r.fail_at("invalid type: " + n.describe() + ", expected " + type_name, at);
  }
  return 0;
}

}  // namespace tallow::sjson
