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
constexpr std::array<std::string_view, 12> kSecretNames = {
    "key",       "token", "secret",  "password",   "passwd",     "auth",
    "signature", "sig",   "session", "credential", "credentials", "authorization"};
// Names whose value is a secret also in an unquoted "name: value".
constexpr std::array<std::string_view, 7> kSecretNamesWithColon = {
    "token", "secret", "password", "passwd", "apikey", "api_key", "authorization"};

bool is_name_char(char c) { return is_alnum(c) || c == '_' || c == '-' || c == '.'; }

bool names_secret(std::string_view name, bool colon_unquoted) {
  std::string low;
  for (char c : name) low += lower(c);
  if (colon_unquoted) {
    for (auto n : kSecretNamesWithColon)
      if (ends_with(low, n) || ends_with(low, "api-key")) return true;
    return false;
  }
  for (auto n : kSecretNames)
    if (ends_with(low, n)) return true;
  return false;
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
    if (!quote && names_scheme(name) && is_scheme_word(value)) {
      // "authorization: token x": the word after the scheme is the credential.
      size_t w = ve;
      while (w < text.size() && text[w] == ' ') ++w;
      size_t we = w;
      while (we < text.size() && !stops_value(text[we])) ++we;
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

// A "/" or "~/" at `i` that begins a path.
bool path_starts(std::string_view text, size_t i) {
  bool tilde = text[i] == '~' && i + 1 < text.size() && text[i + 1] == '/';
  if (text[i] != '/' && !tilde) return false;
  size_t first = tilde ? i + 2 : i + 1;
  if (!tilde && (first >= text.size() || stops_path(text[first]) || text[first] == '/'))
    return false;
  if (i == 0) return true;
  if (i >= 7 && starts_with_nocase(text, i - 7, "file://")) return true;
  char p = text[i - 1];
  return is_space(p) || p == '"' || p == '\'' || p == '`' || p == '(' || p == '[' || p == '{' ||
         p == '<' || p == '=' || p == ',' || p == ';' || p == '>' || p == ':';
}

// Where the path that starts at `start` ends: at its stop, spaces included, since a file
// or folder name may hold any of them ("Private Plans/Acme merger Q3"). The stops: a colon
// followed by a space, a digit (a line number) or the end; a quote; a closing bracket that
// no bracket of the path opened; a tab or line break; a space before another path; the end.
// Spaces before the stop are not the path's.
size_t path_end(std::string_view text, size_t start) {
  size_t i = start + (text[start] == '~' ? 2 : 1);
  size_t end = i;
  int depth = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\'' || c == '`') break;
    if (c == ':' && (i + 1 == text.size() || is_space(text[i + 1]) || is_digit(text[i + 1])))
      break;
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') {
      if (depth == 0) break;
      --depth;
    }
    if (c == ' ' && i + 1 < text.size() && path_starts(text, i + 1)) break;
    if (c != ' ') end = i + 1;
  }
  return end;
}

std::string shorten_path(std::string_view path) {
  bool tilde = path.front() == '~';
  std::string_view rest = path.substr(tilde ? 2 : 1);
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
    out += "/";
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

bool token_shaped(std::string_view run) {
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
