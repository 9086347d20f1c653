#include "telemetry/scrub.h"

#include <array>
#include <cstdlib>
#include <vector>

#include "telemetry/scrub_passes.h"

namespace tallow::telemetry {

namespace detail {
namespace {

bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A character of a name or a word that a path, a key or a token cannot start inside of.
bool is_word_char(char c) {
  return is_alnum(c) || c == '.' || c == '_' || c == '-' || c == '~';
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

// ---- 4. values named like secrets: scrub_secrets.cpp ---------------------------------------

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

// ---- 6. paths: scrub_paths.cpp ---------------------------------------------------------------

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

}  // namespace
}  // namespace detail

namespace {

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

// The passes in the order they run; each works on what the one before it left.
std::string scrub_text(std::string_view text, std::string_view home) {
  std::string s = detail::replace_home(text, home);  // 1
  s = detail::replace_url_credentials(s);            // 2
  s = detail::replace_auth_schemes(s);               // 3
  s = detail::replace_secret_values(s);              // 4, scrub_secrets.cpp
  s = detail::replace_emails(s);                     // 5
  s = detail::replace_paths(s);                      // 6, scrub_paths.cpp
  return detail::replace_token_runs(s);              // 7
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
