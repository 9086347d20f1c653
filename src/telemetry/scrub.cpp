#include "telemetry/scrub.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

namespace tallow::telemetry {

namespace {

constexpr std::string_view kFolders = "\u2026";

bool is_alpha(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_alnum(char c) {
  return is_alpha(c) || is_digit(c);
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A character of a name or a word that a path, a key or a token cannot start inside of.
bool is_word_char(char c) {
  return is_alnum(c) || c == '.' || c == '_' || c == '-' || c == '~';
}

bool starts_with_nocase(std::string_view text, size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (lower(text[at + i]) != word[i]) return false;
  return true;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// ---- 1. the home folder ------------------------------------------------------------------

std::string replace_home(std::string_view text, std::string_view home) {
  while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
  if (home.size() <= 1) return std::string(text);
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t at = text.find(home, i);
    if (at == std::string_view::npos) break;
    size_t end = at + home.size();
    bool before_ok = at == 0 || !is_word_char(text[at - 1]);
    bool after_ok = end == text.size() || !is_word_char(text[end]);
    out.append(text.substr(i, at - i));
    if (before_ok && after_ok) {
      out += '~';
    } else {
      out.append(home);
    }
    i = end;
  }
  out.append(text.substr(i));
  return out;
}

// ---- 2. a URL's user and password ----------------------------------------------------------

// "https://ada:hunter2@example.com/x": what stands before the host's "@" (a user name and a
// password) becomes "<token>"; the host and the rest of the URL stay.
std::string replace_url_credentials(std::string_view text) {
  std::string out;
  size_t copied = 0;
  for (size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at + 3)) {
    size_t from = at + 3;
    if (from < copied) continue;
    size_t end = from;
    while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' &&
           !is_space(text[end]) && text[end] != '"' && text[end] != '\'' && text[end] != '<' &&
           text[end] != '>')
      ++end;
    size_t sign = text.substr(from, end - from).rfind('@');
    if (sign == std::string_view::npos || sign == 0) continue;
    out.append(text.substr(copied, from - copied));
    out += kTokenPlaceholder;
    copied = from + sign;
  }
  out.append(text.substr(copied));
  return out;
}

// ---- 3. "Bearer x" -----------------------------------------------------------------------

bool stops_value(char c) {
  return is_space(c) || c == '"' || c == '\'' || c == '`' || c == '&' || c == ',' || c == ';' ||
         c == ')' || c == ']' || c == '}' || c == '<' || c == '>';
}

bool is_base64_char(char c) {
  return is_alnum(c) || c == '+' || c == '/' || c == '=' || c == '-' || c == '_';
}

std::string replace_auth_schemes(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    bool boundary = i == 0 || !is_alnum(text[i - 1]);
    size_t word = 0;
    bool basic = false;
    if (boundary && starts_with_nocase(text, i, "bearer")) word = 6;
    if (boundary && starts_with_nocase(text, i, "basic")) word = 5, basic = true;
    if (word && i + word < text.size() && is_space(text[i + word])) {
      size_t v = i + word;
      while (v < text.size() && (text[v] == ' ' || text[v] == '\t')) ++v;
      size_t e = v;
      if (basic) {
        while (e < text.size() && is_base64_char(text[e])) ++e;
        if (e - v < 8 || (e < text.size() && !stops_value(text[e]) && text[e] != '.')) e = v;
      } else {
        while (e < text.size() && !stops_value(text[e])) ++e;
      }
      if (e > v && text[v] != '<') {
        out.append(text.substr(i, v - i));
        out += kTokenPlaceholder;
        i = e;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

// ---- 4. values named like secrets ---------------------------------------------------------

// Names whose value is a secret in "name=value" and in a quoted "\"name\": value".
constexpr std::array<std::string_view, 14> kSecretNames = {
    "key", "token",   "secret",     "password",    "passwd",        "auth",       "signature",
    "sig", "session", "credential", "credentials", "authorization", "passphrase", "cookie"};
// Names whose value is a secret also in an unquoted "name: value".
constexpr std::array<std::string_view, 9> kSecretNamesWithColon = {
    "token",   "secret",        "password",   "passwd", "apikey",
    "api_key", "authorization", "passphrase", "cookie"};
// Short names of secrets, in both forms, that count only as a whole word of the name
// ("pin", "user_pin", "userPin"; not "spin" or "mapping"). "pw", "pwd" and "pass" are
// passwords ("pw: x", "user_pass=x"; not "bypass" or "compass").
constexpr std::array<std::string_view, 6> kShortSecretNames = {"pw",  "pwd", "pass",
                                                               "pin", "otp", "totp"};

bool is_name_char(char c) {
  return is_alnum(c) || c == '_' || c == '-' || c == '.';
}

bool ends_with_short_name(std::string_view name, std::string_view low) {
  for (auto n : kShortSecretNames) {
    if (!ends_with(low, n)) continue;
    size_t at = name.size() - n.size();
    if (at == 0 || !is_alpha(name[at - 1])) return true;
    bool upper = name[at] >= 'A' && name[at] <= 'Z';
    bool lower_before = name[at - 1] >= 'a' && name[at - 1] <= 'z';
    if (upper && lower_before) return true;  // camelCase: "userPin"
  }
  return false;
}

bool names_secret(std::string_view name, bool colon_unquoted) {
  std::string low;
  for (char c : name) low += lower(c);
  if (ends_with_short_name(name, low)) return true;
  if (colon_unquoted) {
    for (auto n : kSecretNamesWithColon)
      if (ends_with(low, n) || ends_with(low, "api-key")) return true;
    return false;
  }
  for (auto n : kSecretNames)
    if (ends_with(low, n)) return true;
  return false;
}

// A cookie header or value: "Cookie: a=1; b=2", "Set-Cookie: ...", "\"cookie\":\"a=1\"".
bool names_cookie(std::string_view name) {
  std::string low;
  for (char c : name) low += lower(c);
  return ends_with(low, "cookie");
}

// Rewrites a list of "name=value" pairs from `from` (a cookie's "a=1; b=2", a Digest
// header's "username=\"x\", nonce=\"y\"") to `end`: the names stay, every value becomes
// "<token>" (inside its quotes when quoted). A word without "=" ("HttpOnly") stays.
// Answers where it stopped: `end`, or the first character that is not part of the list.
size_t replace_pair_values(std::string_view text, size_t from, size_t end, std::string& out) {
  size_t i = from;
  while (i < end) {
    char c = text[i];
    if (c == ' ' || c == ',' || c == ';' || c == '\t') {
      out += c;
      ++i;
      continue;
    }
    if (!is_name_char(c)) break;
    size_t n = i;
    while (n < end && is_name_char(text[n])) ++n;
    out.append(text.substr(i, n - i));
    i = n;
    if (i >= end || text[i] != '=') continue;
    out += '=';
    ++i;
    char quote = i < end && text[i] == '"' ? '"' : 0;
    size_t vs = quote ? i + 1 : i;
    size_t ve = vs;
    if (quote) {
      while (ve < end && text[ve] != quote) ++ve;
    } else {
      while (ve < end && !is_space(text[ve]) && text[ve] != ';' && text[ve] != ',') ++ve;
    }
    if (quote) out += quote;
    if (ve > vs) out += kTokenPlaceholder;
    i = ve;
    if (quote && i < end) out += text[i++];
  }
  return i;
}

// An OAuth authorization code in a URL: "?code=..." or "&code=...".
bool names_query_code(std::string_view text, size_t name_at, std::string_view name) {
  return name_at > 0 &&
         (text[name_at - 1] == '?' || text[name_at - 1] == '&' || text[name_at - 1] == '#') &&
         name.size() == 4 && starts_with_nocase(name, 0, "code");
}

// Names whose value may be a scheme and a credential ("Authorization: Bearer x").
bool names_scheme(std::string_view name) {
  std::string low;
  for (char c : name) low += lower(c);
  return ends_with(low, "authorization") || ends_with(low, "auth");
}

// A scheme word: letters only ("token", "Bearer", "Digest").
bool is_scheme_word(std::string_view word) {
  if (word.empty()) return false;
  for (char c : word)
    if (!is_alpha(c)) return false;
  return true;
}

// The words of a message that can follow a secret's name without being the secret
// ("password was refused", "password reset failed", "wrong password for ada", "the secret
// service is not running").
constexpr std::array<std::string_view, 33> kNotASecret = {
    "for",     "of",       "to",       "and",     "or",     "in",        "on",
    "from",    "with",     "the",      "a",       "an",     "too",       "must",
    "should",  "needs",    "required", "invalid", "wrong",  "incorrect", "expired",
    "missing", "reset",    "changed",  "field",   "prompt", "manager",   "protected",
    "empty",   "mismatch", "service",  "store",   "storage"};

// Whole words that name a secret written after them without a separator ("password
// hunter3", "my password is hunter4", "pw hunter6", "secret s3cr3t value"); a passphrase's
// and a secret's run to the end of the clause, as after a colon.
bool names_bare_secret(std::string_view word, bool& phrase) {
  std::string low;
  for (char c : word) low += lower(c);
  phrase = low == "passphrase" || low == "secret";
  return phrase || low == "password" || low == "passwd" || low == "pwd" || low == "pw" ||
         low == "pass";
}

// Names whose value may be words ("passphrase: correct horse battery staple", "secret: two
// words", "password: a b c", "token: tok1 tok2"): it runs to the end of its clause. After
// "=" only a passphrase's does: a "client_secret=" or "pwd=" is a query's or a setting's
// value, which ends at a blank.
bool names_phrase(std::string_view name, char sep) {
  std::string low;
  for (char c : name) low += lower(c);
  if (ends_with(low, "passphrase")) return true;
  if (sep != ':') return false;
  for (std::string_view n : {"secret", "password", "passwd", "token"})
    if (ends_with(low, n)) return true;
  // The short names of a password, as a whole word of the name ("pw", "user_pass").
  for (std::string_view n : {"pw", "pwd", "pass"})
    if (ends_with(low, n) &&
        (name.size() == n.size() || !is_alpha(name[name.size() - n.size() - 1]) ||
         (name[name.size() - n.size()] >= 'A' && name[name.size() - n.size()] <= 'Z')))
      return true;
  return false;
}

// Where the clause of words that starts at `from` ends: at a character that ends a value
// (",", ";", a quote, a closing bracket, a line break...) or a sentence's end (".", "!" or
// "?" before a blank); blanks before that end are not the clause's.
size_t clause_end(std::string_view text, size_t from) {
  size_t e = from;
  while (e < text.size() && (!stops_value(text[e]) || text[e] == ' ')) {
    char c = text[e];
    if ((c == '.' || c == '!' || c == '?') && e + 1 < text.size() && is_space(text[e + 1])) break;
    ++e;
  }
  while (e > from && text[e - 1] == ' ') --e;
  return e;
}

bool is_ordinary_word(std::string_view word);  // a word of a message, below (paths)

bool not_a_secret(std::string_view word) {
  std::string low;
  for (char c : word) low += lower(c);
  for (auto w : kNotASecret)
    if (low == w) return true;
  return is_ordinary_word(word);
}

// The name at `i` ("password", "api_key", "\"refresh_token\""): where it ends, whether it
// is quoted, and where its separator ("=", ":") is when one follows (npos: none).
struct NameAt {
  size_t end = 0;
  bool quoted = false;
  size_t sep = std::string_view::npos;
};

NameAt read_name(std::string_view text, size_t i) {
  NameAt n;
  n.end = i;
  while (n.end < text.size() && is_name_char(text[n.end])) ++n.end;
  n.quoted = i > 0 && (text[i - 1] == '"' || text[i - 1] == '\'') && n.end < text.size() &&
             text[n.end] == text[i - 1];
  size_t s = n.end + (n.quoted ? 1 : 0);
  while (s < text.size() && text[s] == ' ') ++s;
  if (s < text.size() && (text[s] == '=' || text[s] == ':')) n.sep = s;
  return n;
}

// "name=value" directly, or "name: value"; a colon after an unquoted name only for a
// short list of names (so "oauth: missing code" stays readable).
bool value_is_secret(std::string_view text, size_t i, const NameAt& n) {
  std::string_view name = text.substr(i, n.end - i);
  if (n.sep == std::string_view::npos) return false;
  if (text[n.sep] == '=') return names_secret(name, false) || names_query_code(text, i, name);
  return n.quoted ? names_secret(name, false) : names_secret(name, true);
}

// The value after the separator at `sep`: [start, end) inside its quotes when quoted; a
// phrase unquoted (see names_phrase) runs over blanks to the end of its clause.
struct ValueAt {
  size_t start = 0;
  size_t end = 0;
  char quote = 0;
};

ValueAt read_value(std::string_view text, size_t sep, bool phrase) {
  ValueAt v;
  size_t at = sep + 1;
  while (at < text.size() && text[at] == ' ') ++at;
  v.quote = at < text.size() && (text[at] == '"' || text[at] == '\'') ? text[at] : 0;
  v.start = v.quote ? at + 1 : at;
  v.end = v.start;
  if (v.quote) {
    while (v.end < text.size() && text[v.end] != v.quote) ++v.end;
  } else if (phrase) {
    v.end = clause_end(text, v.start);
  } else {
    while (v.end < text.size() && !stops_value(text[v.end])) ++v.end;
  }
  return v;
}

// "Cookie: SID=x; HSID=y": every value of the list, to the end of the line or the closing
// quote. Answers where it stopped.
size_t replace_cookie_list(std::string_view text, size_t i, const ValueAt& v, std::string& out) {
  size_t end = v.start;
  while (end < text.size() && text[end] != '\n' && text[end] != '\r' &&
         (!v.quote || text[end] != v.quote))
    ++end;
  out.append(text.substr(i, v.start - i));
  size_t stopped = replace_pair_values(text, v.start, end, out);
  if (stopped == v.start && end > v.start) {
    out += kTokenPlaceholder;  // a bare value
    stopped = end;
  }
  return stopped;
}

// "authorization: token x": the scheme word stays and the word after it goes; "Digest
// username=\"ada\", nonce=\"x\"" (a list of parameters): each value goes. Answers where it
// stopped, or npos when no credential follows the scheme.
size_t replace_scheme_credential(std::string_view text, size_t i, const ValueAt& v,
                                 std::string& out) {
  size_t w = v.end;
  while (w < text.size() && text[w] == ' ') ++w;
  size_t we = w;
  while (we < text.size() && !stops_value(text[we])) ++we;
  // A parameter is "name=" and a value ("name=\"x\"", "name=x"); base64's padding
  // ("dXNl==") is not one.
  size_t eq = text.substr(w, we - w).find('=');
  char after = eq != std::string_view::npos && w + eq + 1 < text.size() ? text[w + eq + 1] : 0;
  if (eq != std::string_view::npos && eq > 0 && after && after != '=' &&
      (after == '"' || !stops_value(after))) {
    size_t end = w;
    while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
    out.append(text.substr(i, w - i));
    return replace_pair_values(text, w, end, out);
  }
  if (we == w) return std::string_view::npos;
  out.append(text.substr(i, w - i));
  if (text[w] != '<')
    out += kTokenPlaceholder;
  else
    out.append(text.substr(w, we - w));
  return we;
}

// "password hunter3", "my password is hunter4", "passphrase was correct horse": the word
// after the name (past an "is" or a "was"), unless it is a word of the message. Answers
// where it stopped, or npos when nothing secret follows.
size_t replace_bare_secret(std::string_view text, size_t name_end, bool phrase, std::string& out) {
  size_t w = name_end;
  if (w >= text.size() || text[w] != ' ') return std::string_view::npos;
  auto word_end = [&](size_t from) {
    size_t e = from;
    while (e < text.size() && !stops_value(text[e])) ++e;
    return e;
  };
  while (w < text.size() && text[w] == ' ') ++w;
  size_t we = word_end(w);
  std::string link(text.substr(w, we - w));
  for (char& c : link) c = lower(c);
  if (link == "is" || link == "was") {
    w = we;
    while (w < text.size() && text[w] == ' ') ++w;
    we = word_end(w);
  }
  if (we == w || text[w] == '<' || not_a_secret(text.substr(w, we - w)))
    return std::string_view::npos;
  if (phrase) we = std::max(we, clause_end(text, w));
  out.append(text.substr(name_end, w - name_end));
  out += kTokenPlaceholder;
  return we;
}

// Rule 4: at each name that starts a word, its value goes when the name says it is a
// secret (see value_is_secret); a cookie list, a scheme's credential and a bare secret
// after "password" have their own forms.
std::string replace_secret_values(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (!is_name_char(text[i]) || (i > 0 && is_name_char(text[i - 1]))) {
      out += text[i++];
      continue;
    }
    NameAt n = read_name(text, i);
    std::string_view name = text.substr(i, n.end - i);
    bool phrase = false;
    bool bare = n.sep == std::string_view::npos && !n.quoted && names_bare_secret(name, phrase);
    if (bare) {
      out.append(name);
      size_t stopped = replace_bare_secret(text, n.end, phrase, out);
      i = stopped == std::string_view::npos ? n.end : stopped;
      continue;
    }
    if (!value_is_secret(text, i, n)) {
      out.append(name);
      i = n.end;
      continue;
    }
    ValueAt v = read_value(text, n.sep, !n.quoted && names_phrase(name, text[n.sep]));
    std::string_view value = text.substr(v.start, v.end - v.start);
    if (text[n.sep] == ':' && names_cookie(name)) {
      i = replace_cookie_list(text, i, v, out);
      continue;
    }
    if (!v.quote && names_scheme(name) && is_scheme_word(value)) {
      size_t stopped = replace_scheme_credential(text, i, v, out);
      if (stopped != std::string_view::npos) {
        i = stopped;
        continue;
      }
    }
    bool scheme = starts_with_nocase(value, 0, "bearer") || starts_with_nocase(value, 0, "basic");
    out.append(text.substr(i, v.start - i));
    if (value.empty() || value.front() == '<' || (scheme && value.size() <= 6)) {
      i = v.start;
      continue;
    }
    out += kTokenPlaceholder;
    i = v.end;
  }
  return out;
}

// ---- 6. paths ------------------------------------------------------------------------------

bool stops_path(char c) {
  return is_space(c) || c == '"' || c == '\'' || c == '`' || c == '(' || c == ')' || c == '[' ||
         c == ']' || c == '{' || c == '}' || c == '<' || c == '>' || c == ',' || c == ';' ||
         c == ':' || static_cast<unsigned char>(c) < 0x20;
}

// The length of the start of a path at `i`: "/", "~/" or "~user/" (another user's home);
// 0 when there is none there.
size_t path_root(std::string_view text, size_t i) {
  if (text[i] == '/') return 1;
  if (text[i] != '~') return 0;
  size_t n = i + 1;
  while (n < text.size() &&
         (is_alnum(text[n]) || text[n] == '_' || text[n] == '.' || text[n] == '-'))
    ++n;
  if (n > i + 1 && !is_alpha(text[i + 1]) && text[i + 1] != '_') return 0;  // "~10/20"
  return n < text.size() && text[n] == '/' ? n + 1 - i : 0;
}

// A "/", "~/" or "~user/" at `i` that begins a path.
bool path_starts(std::string_view text, size_t i) {
  size_t root = path_root(text, i);
  if (!root) return false;
  size_t first = i + root;
  if (root == 1 && (first >= text.size() || stops_path(text[first]) || text[first] == '/'))
    return false;
  if (i == 0) return true;
  if (i >= 7 && starts_with_nocase(text, i - 7, "file://")) return true;
  char p = text[i - 1];
  return is_space(p) || p == '"' || p == '\'' || p == '`' || p == '(' || p == '[' || p == '{' ||
         p == '<' || p == '=' || p == ',' || p == ';' || p == '>' || p == ':';
}

// The quote a path at `start` was opened with ('"', '\'', '`'; before "file://" too), or 0.
char opening_quote(std::string_view text, size_t start) {
  if (start >= 7 && starts_with_nocase(text, start - 7, "file://")) start -= 7;
  if (start == 0) return 0;
  char p = text[start - 1];
  return p == '"' || p == '\'' || p == '`' ? p : 0;
}

// Words that go on a message after a path and are not part of a name: the verbs and
// conjunctions of error texts ("/x/y answered 503", "/x/y failed because ...").
constexpr std::array<std::string_view, 33> kMessageWords = {
    "answered", "returned", "failed", "fails",  "refused", "timed",  "because",  "after",   "while",
    "when",     "since",    "but",    "is",     "was",     "are",    "were",     "has",     "had",
    "does",     "did",      "not",    "cannot", "can't",   "could",  "couldn't", "doesn't", "isn't",
    "wasn't",   "won't",    "would",  "will",   "exists",  "already"};

bool is_message_word(std::string_view word) {
  if (word == "(os") return true;  // our own "... (os error 2)"
  while (!word.empty() && (word.back() == ',' || word.back() == '.' || word.back() == ';' ||
                           word.back() == '!' || word.back() == '?'))
    word.remove_suffix(1);
  for (auto w : kMessageWords)
    if (word == w) return true;
  return false;
}

bool is_ordinary_word(std::string_view word) {
  std::string low;
  for (char c : word) low += lower(c);
  return is_message_word(low);
}

// "libwebkit2gtk-4.1.so.0", "libc.so.6": a shared library's name ends in ".so" and the
// version after it. The length of `name` up to `end` when it is one; npos otherwise.
size_t shared_library_end(std::string_view name, size_t end) {
  size_t so = name.substr(0, end).rfind(".so.");
  if (so == std::string_view::npos || so == 0 || so + 4 >= end || name[end - 1] == '.')
    return std::string_view::npos;
  for (size_t k = so + 4; k < end; ++k)
    if (!is_digit(name[k]) && name[k] != '.') return std::string_view::npos;
  return end;
}

// Where a file name that is the last component of `word` ends when it ends in an
// extension (".wav", ".m4a": a dot and one to five letters and digits, a letter among
// them), possibly followed by punctuation of the sentence (",", ".", ";", "!", "?"):
// the offset after the extension; npos when it has none.
size_t extension_end(std::string_view word) {
  size_t slash = word.rfind('/');
  std::string_view name = slash == std::string_view::npos ? word : word.substr(slash + 1);
  size_t end = name.size();
  while (end > 0 && (name[end - 1] == ',' || name[end - 1] == '.' || name[end - 1] == ';' ||
                     name[end - 1] == '!' || name[end - 1] == '?'))
    --end;
  if (shared_library_end(name, end) != std::string_view::npos)
    return word.size() - name.size() + end;
  size_t dot = name.substr(0, end).rfind('.');
  if (dot == std::string_view::npos || dot == 0 || end - dot - 1 < 1 || end - dot - 1 > 5)
    return std::string_view::npos;
  bool letter = false;
  for (size_t k = dot + 1; k < end; ++k) {
    if (!is_alnum(name[k])) return std::string_view::npos;
    letter |= is_alpha(name[k]);
  }
  if (!letter) return std::string_view::npos;
  return word.size() - name.size() + end;
}

// For each position of `text`: whether a "/" of a name still follows in the same run of
// words. A run ends at a line break or another control character (a tab does not end it),
// a double quote or a backtick, the start of another path, or a URL's "://". A "/" counts
// where it follows a character that is not a blank ("Acme Corp/board"; not " / ").
std::vector<bool> slash_follows(std::string_view text) {
  std::vector<bool> out(text.size() + 1, false);
  bool has = false;
  for (size_t k = text.size(); k-- > 0;) {
    char c = text[k];
    bool run_ends = (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == '"' || c == '`';
    if (run_ends || path_starts(text, k) || text.compare(k, 3, "://") == 0)
      has = false;
    else if (c == '/' && k > 0 && !is_space(text[k - 1]))
      has = true;
    out[k] = has;
  }
  return out;
}

// Where the path that starts at `start` ends. A path runs while a "/" follows within the
// same run of words (`follows`, see slash_follows()): the folders of "~/Chris' Clients/",
// "~/Meeting: Acme Corp/", "~/Notes because of Acme/" are folders whatever they hold. Its
// last component, the file name, may hold spaces and apostrophes too ("Acme merger Q3",
// "Ada's.wav") and ends at its stop: a colon followed by a space, a digit (a line number)
// or the end; a quote (an apostrophe inside a word is part of the name); a closing bracket
// that no bracket of the path opened; a tab or line break; a space before another path;
// the end. A path not opened by a quote also ends where a file name can end: after a word
// with an extension or a shared library's version ("x.wav", "libc.so.6") and before a word
// of the message ("answered", "because"...). A path opened by a quote ends at that quote.
// Spaces before the end are not the path's.
size_t path_end(std::string_view text, size_t start, const std::vector<bool>& follows) {
  const char quote = opening_quote(text, start);
  const bool quoted = quote != 0;
  auto folder_follows = [&](size_t k) { return k < follows.size() && follows[k]; };
  size_t i = start + path_root(text, start);
  size_t end = i;
  size_t word = start;  // where the current blank-separated word began
  int depth = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"' || c == '`') break;
    if (static_cast<unsigned char>(c) < 0x20 && !(c == '\t' && folder_follows(i + 1))) break;
    if (c == '\'' &&
        !(i > start && is_alnum(text[i - 1]) && i + 1 < text.size() && is_alpha(text[i + 1])) &&
        (quote == '\'' || !folder_follows(i + 1)))
      break;
    if (c == ':' && (i + 1 == text.size() || is_space(text[i + 1]) || is_digit(text[i + 1])) &&
        !folder_follows(i + 1))
      break;
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') {
      if (depth == 0) break;
      --depth;
    }
    if (c == ' ' || c == '\t') {
      size_t next = i;
      while (next < text.size() && (text[next] == ' ' || text[next] == '\t')) ++next;
      if (next < text.size() && path_starts(text, next)) break;
      if (!quoted && next > i && !folder_follows(next)) {
        // In the file name: it ends before a word of the message, or after an extension.
        size_t next_end = next;
        while (next_end < text.size() && !is_space(text[next_end])) ++next_end;
        if (is_message_word(text.substr(next, next_end - next))) break;
        size_t ext = extension_end(text.substr(word, i - word));
        if (ext != std::string_view::npos) {
          end = word + ext;
          break;
        }
      }
      word = next;
      i = next - 1;
      continue;
    }
    end = i + 1;
  }
  if (!quoted && i == text.size() && end > word) {
    // "wrote /tmp/out.srt.": the sentence's full stop is not the name's.
    size_t ext = extension_end(text.substr(word, end - word));
    if (ext != std::string_view::npos) end = word + ext;
  }
  return end;
}

std::string shorten_path(std::string_view path) {
  // "~/a/b", "~user/a/b" (the user's name is a folder) or "/a/b".
  bool tilde = path.front() == '~';
  bool own_home = tilde && path.size() > 1 && path[1] == '/';
  std::string_view rest = path.substr(own_home ? 2 : 1);
  std::vector<std::string_view> parts;
  for (size_t s = 0;;) {
    size_t slash = rest.find('/', s);
    parts.push_back(
        rest.substr(s, slash == std::string_view::npos ? std::string_view::npos : slash - s));
    if (slash == std::string_view::npos) break;
    s = slash + 1;
  }
  std::string out = tilde ? "~" : "";
  size_t from = 0;
  if (!tilde && parts.size() > 1) {
    out += "/";
    out.append(parts[0]);
    from = 1;
  }
  size_t left = parts.size() - from;  // the parts after the kept start
  if (left == 0) return out;
  if (left > 1) {
    if (own_home || !tilde) out += "/";
    out.append(kFolders);
  }
  out += "/";
  if (!parts.back().empty()) out += kFilePlaceholder;
  return out;
}

std::string replace_paths(std::string_view text) {
  std::string out;
  const std::vector<bool> follows = slash_follows(text);
  size_t i = 0;
  while (i < text.size()) {
    if (!path_starts(text, i)) {
      out += text[i++];
      continue;
    }
    size_t e = path_end(text, i, follows);
    out += shorten_path(text.substr(i, e - i));
    i = e;
  }
  return out;
}

// ---- 5. e-mail addresses -------------------------------------------------------------------

bool is_non_ascii(char c) {
  return static_cast<unsigned char>(c) >= 0x80;
}

// Characters of an address's local part (a "%" for one written URL-encoded) and of its
// domain; an internationalised address holds letters beyond ASCII in either.
bool is_local_char(char c) {
  return is_alnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-' || is_non_ascii(c);
}
bool is_domain_char(char c) {
  return is_alnum(c) || c == '.' || c == '-' || is_non_ascii(c);
}

// A top-level domain: two or more letters (beyond ASCII too), or its ASCII form "xn--...".
bool is_top_level_domain(std::string_view label) {
  if (label.size() < 2) return false;
  bool ascii_form = starts_with_nocase(label, 0, "xn--");
  for (char c : label)
    if (!(is_alpha(c) || is_non_ascii(c) || (ascii_form && (is_digit(c) || c == '-'))))
      return false;
  return true;
}

// An "@" at `at`, or one written "%40" (an address in a URL's query): the length of the
// sign, 0 when there is none.
size_t at_sign(std::string_view text, size_t at) {
  if (text[at] == '@') return 1;
  if (text.compare(at, 3, "%40") == 0) return 3;
  return 0;
}

std::string replace_emails(std::string_view text) {
  std::string out;
  size_t copied = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    size_t sign = at_sign(text, at);
    if (!sign) continue;
    size_t s = at;
    if (at > copied + 1 && text[at - 1] == '"') {
      // A quoted local part ("ada lovelace"@example.com) runs back to its opening quote.
      size_t open = text.rfind('"', at - 2);
      if (open != std::string_view::npos && open >= copied && open + 1 < at - 1 &&
          text.substr(open, at - open).find('\n') == std::string_view::npos)
        s = open;
    } else {
      while (s > copied && is_local_char(text[s - 1])) --s;
    }
    size_t d = at + sign;
    size_t e = d;
    while (e < text.size() && is_domain_char(text[e])) ++e;
    while (e > d && (text[e - 1] == '.' || text[e - 1] == '-')) --e;
    std::string_view domain = text.substr(d, e - d);
    size_t dot = domain.rfind('.');
    if (s == at || dot == std::string_view::npos || dot == 0 ||
        !is_top_level_domain(domain.substr(dot + 1)))
      continue;
    out.append(text.substr(copied, s - copied));
    out += kEmailPlaceholder;
    copied = e;
    at = e - 1;
  }
  out.append(text.substr(copied));
  return out;
}

// ---- 7. token-shaped runs ------------------------------------------------------------------

constexpr size_t kTokenRunMin = 24;
// The longest piece between "-" or "_" that a token has at least: a hyphenated name
// ("tallowmere-desktop-2-4-1") is not one.
constexpr size_t kTokenPieceMin = 12;

bool is_token_char(char c) {
  return is_alnum(c) || c == '+' || c == '=' || c == '_' || c == '-';
}

bool is_uuid(std::string_view run) {
  if (run.size() != 36) return false;
  for (size_t k = 0; k < run.size(); ++k) {
    bool dash = k == 8 || k == 13 || k == 18 || k == 23;
    if (dash ? run[k] != '-' : !is_hex(run[k])) return false;
  }
  return true;
}

// An access key id: 16 or more capital letters and digits, both among them
// ("AKIAIOSFODNN7EXAMPLE").
constexpr size_t kKeyIdMin = 16;

bool key_id_shaped(std::string_view run) {
  if (run.size() < kKeyIdMin) return false;
  bool letter = false, digit = false;
  for (char c : run) {
    if (!((c >= 'A' && c <= 'Z') || is_digit(c))) return false;
    letter |= is_alpha(c);
    digit |= is_digit(c);
  }
  return letter && digit;
}

// Prefixes that name a token whatever its length ("xoxb-123-456-abc", "ghp_...").
constexpr std::array<std::string_view, 14> kTokenPrefixes = {
    "xoxa-", "xoxb-", "xoxp-", "xoxr-", "xoxs-", "xoxe-",       "xapp-",
    "ghp_",  "gho_",  "ghu_",  "ghs_",  "ghr_",  "github_pat_", "glpat-"};
// What a token holds after its prefix at least.
constexpr size_t kPrefixedTokenMin = 6;

bool has_token_prefix(std::string_view run) {
  for (auto p : kTokenPrefixes)
    if (run.size() >= p.size() + kPrefixedTokenMin && run.substr(0, p.size()) == p) return true;
  return false;
}

bool token_shaped(std::string_view run) {
  if (has_token_prefix(run) || key_id_shaped(run)) return true;
  if (run.size() < kTokenRunMin || is_uuid(run)) return false;
  bool letter = false, digit = false;
  size_t piece = 0, longest = 0;
  for (char c : run) {
    letter |= is_alpha(c);
    digit |= is_digit(c);
    piece = (c == '-' || c == '_') ? 0 : piece + 1;
    if (piece > longest) longest = piece;
  }
  return letter && digit && longest >= kTokenPieceMin;
}

bool is_base64url_char(char c) {
  return is_alnum(c) || c == '-' || c == '_';
}

// The length of a JWT at `at`: three base64url pieces joined by ".", the first a JSON
// header ("eyJ"), the signature possibly empty (an unsigned token); 0 when there is none.
size_t jwt_length(std::string_view text, size_t at) {
  if (text.compare(at, 3, "eyJ") != 0) return 0;
  size_t e = at;
  for (int piece = 0; piece < 3; ++piece) {
    if (piece > 0) {
      if (e >= text.size() || text[e] != '.') return 0;
      ++e;
    }
    size_t s = e;
    while (e < text.size() && is_base64url_char(text[e])) ++e;
    if (e == s && piece < 2) return 0;
  }
  return e - at;
}

std::string replace_token_runs(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (!is_token_char(text[i])) {
      out += text[i++];
      continue;
    }
    if (size_t jwt = (i == 0 || text[i - 1] != '.') ? jwt_length(text, i) : 0) {
      out += kTokenPlaceholder;
      i += jwt;
      continue;
    }
    size_t e = i;
    while (e < text.size() && is_token_char(text[e])) ++e;
    std::string_view run = text.substr(i, e - i);
    if (token_shaped(run))
      out += kTokenPlaceholder;
    else
      out.append(run);
    i = e;
  }
  return out;
}

template <class J>
void scrub_json_impl(J& value) {
  std::vector<J*> todo{&value};
  while (!todo.empty()) {
    J* v = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      *v = scrub_text(v->template get_ref<const std::string&>());
    } else if (v->is_structured()) {
      for (auto& child : *v) todo.push_back(&child);
    }
  }
}

}  // namespace

std::string scrub_text(std::string_view text, std::string_view home) {
  std::string s = replace_home(text, home);
  s = replace_url_credentials(s);
  s = replace_auth_schemes(s);
  s = replace_secret_values(s);
  s = replace_emails(s);
  s = replace_paths(s);
  return replace_token_runs(s);
}

std::string scrub_text(std::string_view text) {
  const char* home = std::getenv("HOME");
  return scrub_text(text, home ? std::string_view(home) : std::string_view());
}

void scrub_json(Json& value) {
  scrub_json_impl(value);
}
void scrub_json(SortedJson& value) {
  scrub_json_impl(value);
}

}  // namespace tallow::telemetry
