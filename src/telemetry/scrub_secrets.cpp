// Pass 4 of the scrubber (scrub.cpp): values named like secrets.
#include <algorithm>
#include <array>
#include <string>

#include "telemetry/scrub.h"
#include "telemetry/scrub_passes.h"

namespace tallow::telemetry::detail {

namespace {

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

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
// and a secret's run to the end of the clause, as after a colon, and so does a password's
// said to be one ("my password is hunter2 hunter3").
bool names_bare_secret(std::string_view word, bool& phrase) {
  std::string low;
  for (char c : word) low += lower(c);
  phrase = low == "passphrase" || low == "secret";
  return phrase || low == "password" || low == "passwd" || low == "pwd" || low == "pw" ||
         low == "pass";
}

// Names whose value may be words ("passphrase: correct horse battery staple", "secret: two
// words", "password: a b c", "token: tok1 tok2"): it runs to the end of its clause. After
// "=" only a passphrase's and a token's do ("Token=tt1 tt2": a token is pasted with what
// follows it as often as not); a "client_secret=" or "pwd=" is a query's or a setting's
// value, which ends at a blank. A query's value ends at its "&" either way.
bool names_phrase(std::string_view name, char sep) {
  std::string low;
  for (char c : name) low += lower(c);
  if (ends_with(low, "passphrase") || ends_with(low, "token")) return true;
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
// after the name, unless it is a word of the message; past an "is" or a "was", the words to
// the end of the clause. Answers where it stopped, or npos when nothing secret follows.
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
    phrase = true;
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

}  // namespace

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

}  // namespace tallow::telemetry::detail
