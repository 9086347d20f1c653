#include "telemetry/scrub.h"

#include <array>
#include <cstdlib>
#include <vector>

namespace tallow::telemetry {

namespace {

constexpr std::string_view kFolders = "\u2026";

bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A character of a name or a word that a path, a key or a token cannot start inside of.
bool is_word_char(char c) { return is_alnum(c) || c == '.' || c == '_' || c == '-' || c == '~'; }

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

// ---- 2. "Bearer x" -----------------------------------------------------------------------

bool stops_value(char c) {
  return is_space(c) || c == '"' || c == '\'' || c == '`' || c == '&' || c == ',' || c == ';' ||
         c == ')' || c == ']' || c == '}' || c == '<' || c == '>';
}

bool is_base64_char(char c) { return is_alnum(c) || c == '+' || c == '/' || c == '=' || c == '-' || c == '_'; }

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

// ---- 3. values named like secrets ---------------------------------------------------------

// Names whose value is a secret in "name=value" and in a quoted "\"name\": value".
constexpr std::array<std::string_view, 14> kSecretNames = {
    "key",        "token",       "secret",        "password",   "passwd",
    "auth",       "signature",   "sig",           "session",    "credential",
    "credentials", "authorization", "passphrase", "cookie"};
// Names whose value is a secret also in an unquoted "name: value".
constexpr std::array<std::string_view, 9> kSecretNamesWithColon = {
    "token", "secret", "password", "passwd", "apikey", "api_key", "authorization", "passphrase",
    "cookie"};
// Short names of secrets, in both forms, that count only as a whole word of the name
// ("pin", "user_pin", "userPin"; not "spin" or "mapping").
constexpr std::array<std::string_view, 4> kShortSecretNames = {"pwd", "pin", "otp", "totp"};

bool is_name_char(char c) { return is_alnum(c) || c == '_' || c == '-' || c == '.'; }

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
  return name_at > 0 && (text[name_at - 1] == '?' || text[name_at - 1] == '&' ||
                         text[name_at - 1] == '#') &&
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

std::string replace_secret_values(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (!is_name_char(text[i]) || (i > 0 && is_name_char(text[i - 1]))) {
      out += text[i++];
      continue;
    }
    size_t name_end = i;
    while (name_end < text.size() && is_name_char(text[name_end])) ++name_end;
    std::string_view name = text.substr(i, name_end - i);
    bool quoted = i > 0 && (text[i - 1] == '"' || text[i - 1] == '\'') && name_end < text.size() &&
                  text[name_end] == text[i - 1];
    size_t s = name_end + (quoted ? 1 : 0);
    while (s < text.size() && text[s] == ' ') ++s;
    bool sep = s < text.size() && (text[s] == '=' || text[s] == ':');
    // "name=value" directly, or "name: value"; a colon after an unquoted name only for a
    // short list of names (so "oauth: missing code" stays readable).
    bool secret = false;
    if (sep && text[s] == '=') secret = names_secret(name, false) || names_query_code(text, i, name);
    if (sep && text[s] == ':') secret = quoted ? names_secret(name, false) : names_secret(name, true);
    if (!secret) {
      out.append(text.substr(i, name_end - i));
      i = name_end;
      continue;
    }
    size_t v = s + 1;
    while (v < text.size() && text[v] == ' ') ++v;
    char quote = v < text.size() && (text[v] == '"' || text[v] == '\'') ? text[v] : 0;
    size_t vs = quote ? v + 1 : v;
    size_t ve = vs;
    if (quote) {
      while (ve < text.size() && text[ve] != quote) ++ve;
    } else {
      while (ve < text.size() && !stops_value(text[ve])) ++ve;
    }
    std::string_view value = text.substr(vs, ve - vs);
    if (text[s] == ':' && names_cookie(name)) {
      // "Cookie: SID=x; HSID=y": every value of the list, to the end of the line or the
      // closing quote.
      size_t end = vs;
      while (end < text.size() && text[end] != '\n' && text[end] != '\r' && (!quote || text[end] != quote))
        ++end;
      out.append(text.substr(i, vs - i));
      size_t stopped = replace_pair_values(text, vs, end, out);
      if (stopped == vs && end > vs) {
        out += kTokenPlaceholder;  // a bare value
        stopped = end;
      }
      i = stopped;
      continue;
    }
    if (!quote && names_scheme(name) && is_scheme_word(value)) {
      // "authorization: token x": the word after the scheme is the credential.
      size_t w = ve;
      while (w < text.size() && text[w] == ' ') ++w;
      size_t we = w;
      while (we < text.size() && !stops_value(text[we])) ++we;
      // A parameter is "name=" and a value ("name=\"x\"", "name=x"); base64's padding
      // ("dXNl==") is not one.
      size_t eq = text.substr(w, we - w).find('=');
      char after = eq != std::string_view::npos && w + eq + 1 < text.size() ? text[w + eq + 1] : 0;
      if (eq != std::string_view::npos && eq > 0 && after && after != '=' &&
          (after == '"' || !stops_value(after))) {
        // "Digest username=\"ada\", nonce=\"x\"": a list of parameters, each value goes.
        size_t end = w;
        while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
        out.append(text.substr(i, w - i));
        i = replace_pair_values(text, w, end, out);
        continue;
      }
      if (we > w) {
        out.append(text.substr(i, w - i));
        if (text[w] != '<') out += kTokenPlaceholder;
        else out.append(text.substr(w, we - w));
        i = we;
        continue;
      }
    }
    bool scheme = starts_with_nocase(value, 0, "bearer") || starts_with_nocase(value, 0, "basic");
    if (value.empty() || value.front() == '<' || (scheme && value.size() <= 6)) {
      out.append(text.substr(i, vs - i));
      i = vs;
      continue;
    }
    out.append(text.substr(i, vs - i));
    out += kTokenPlaceholder;
    i = ve;
  }
  return out;
}

// ---- 4. paths ------------------------------------------------------------------------------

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
  while (n < text.size() && (is_alnum(text[n]) || text[n] == '_' || text[n] == '.' || text[n] == '-')) ++n;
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
    "answered", "returned", "failed",  "fails",   "refused", "timed",  "because", "after",
    "while",    "when",     "since",   "but",     "is",      "was",    "are",     "were",
    "has",      "had",      "does",    "did",     "not",     "cannot", "can't",   "could",
    "couldn't", "doesn't",  "isn't",   "wasn't",  "won't",   "would",  "will",    "exists",
    "already"};

bool is_message_word(std::string_view word) {
  if (word == "(os") return true;  // our own "... (os error 2)"
  while (!word.empty() && (word.back() == ',' || word.back() == '.' || word.back() == ';' ||
                           word.back() == '!' || word.back() == '?'))
    word.remove_suffix(1);
  for (auto w : kMessageWords)
    if (word == w) return true;
  return false;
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

// Where the path that starts at `start` ends. A name may hold spaces ("Private
// Plans/Acme merger Q3"), so a path is not cut at a space; it ends at its stop: a colon
// followed by a space, a digit (a line number) or the end; a quote (an apostrophe inside
// a word, "Ada's", is part of the name); a closing bracket that no bracket of the path
// opened; a tab or line break; a space before another path; the end. A path not opened by
// a quote also ends where a file name can end: after a word with an extension (unless the
// next word still holds a "/", so the extension was a folder's) and before a word of the
// message ("answered", "because"...; unless the word after it holds a "/": "What is
// love/"). Spaces before the end are not the path's.
size_t path_end(std::string_view text, size_t start) {
  const bool quoted = opening_quote(text, start) != 0;
  size_t i = start + path_root(text, start);
  size_t end = i;
  size_t word = start;  // where the current space-separated word began
  int depth = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '`') break;
    if (c == '\'' && !(i > start && is_alnum(text[i - 1]) && i + 1 < text.size() && is_alpha(text[i + 1])))
      break;
    if (c == ':' && (i + 1 == text.size() || is_space(text[i + 1]) || is_digit(text[i + 1])))
      break;
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') {
      if (depth == 0) break;
      --depth;
    }
    if (c == ' ') {
      size_t next = i;
      while (next < text.size() && text[next] == ' ') ++next;
      if (next < text.size() && path_starts(text, next)) break;
      if (!quoted && next > i) {
        size_t next_end = next;
        while (next_end < text.size() && !is_space(text[next_end])) ++next_end;
        std::string_view next_word = text.substr(next, next_end - next);
        size_t after = next_end;
        while (after < text.size() && text[after] == ' ') ++after;
        size_t after_end = after;
        while (after_end < text.size() && !is_space(text[after_end])) ++after_end;
        bool folder_follows = text.substr(after, after_end - after).find('/') != std::string_view::npos;
        if (is_message_word(next_word) && !folder_follows) break;
        size_t ext = extension_end(text.substr(word, i - word));
        if (ext != std::string_view::npos && next_word.find('/') == std::string_view::npos) {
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
    parts.push_back(rest.substr(s, slash == std::string_view::npos ? std::string_view::npos : slash - s));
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
  size_t i = 0;
  while (i < text.size()) {
    if (!path_starts(text, i)) {
      out += text[i++];
      continue;
    }
    size_t e = path_end(text, i);
    out += shorten_path(text.substr(i, e - i));
    i = e;
  }
  return out;
}

// ---- 5. e-mail addresses -------------------------------------------------------------------

bool is_non_ascii(char c) { return static_cast<unsigned char>(c) >= 0x80; }

// Characters of an address's local part (a "%" for one written URL-encoded) and of its
// domain; an internationalised address holds letters beyond ASCII in either.
bool is_local_char(char c) {
  return is_alnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-' || is_non_ascii(c);
}
bool is_domain_char(char c) { return is_alnum(c) || c == '.' || c == '-' || is_non_ascii(c); }

// A top-level domain: two or more letters (beyond ASCII too), or its ASCII form "xn--...".
bool is_top_level_domain(std::string_view label) {
  if (label.size() < 2) return false;
  bool ascii_form = starts_with_nocase(label, 0, "xn--");
  for (char c : label)
    if (!(is_alpha(c) || is_non_ascii(c) || (ascii_form && (is_digit(c) || c == '-')))) return false;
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

// ---- 6. token-shaped runs ------------------------------------------------------------------

constexpr size_t kTokenRunMin = 24;
// The longest piece between "-" or "_" that a token has at least: a hyphenated name
// ("tallowmere-desktop-2-4-1") is not one.
constexpr size_t kTokenPieceMin = 12;

bool is_token_char(char c) { return is_alnum(c) || c == '+' || c == '=' || c == '_' || c == '-'; }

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
    "xoxa-", "xoxb-", "xoxp-", "xoxr-", "xoxs-", "xoxe-", "xapp-",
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

bool is_base64url_char(char c) { return is_alnum(c) || c == '-' || c == '_'; }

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

void scrub_json(Json& value) { scrub_json_impl(value); }
void scrub_json(SortedJson& value) { scrub_json_impl(value); }

}  // namespace tallow::telemetry
