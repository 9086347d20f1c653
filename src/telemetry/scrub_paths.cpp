// Pass 6 of the scrubber (scrub.cpp): paths.
#include <array>
#include <string>
#include <vector>

#include "telemetry/scrub.h"
#include "telemetry/scrub_passes.h"

namespace tallow::telemetry::detail {

namespace {

constexpr std::string_view kFolders = "\u2026";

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

}  // namespace

bool is_ordinary_word(std::string_view word) {
  std::string low;
  for (char c : word) low += lower(c);
  return is_message_word(low);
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

}  // namespace tallow::telemetry::detail
