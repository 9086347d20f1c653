/*
 * Writes a transcript as a Markdown note with front matter into a folder of the vault.
 * export_to_obsidian reads the settings, creates the folder, derives a dated file name from the
 * title, renders the note and then tries names until one is free. note_stem and obsidian_slug
 * shape the file name, while one_line and the YAML helpers prepare payload values for the front
 * matter. An existing note is not replaced: a collision moves on to the next numbered name.
 */
#include "integrations/obsidian.h"

#include <errno.h>
#include <sys/stat.h>
#include <time.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "core/atomic_file.h"
#include "core/path_handle.h"
#include "core/services.h"
#include "core/text_util.h"
#include "settings/settings_store.h"

namespace tallow::integrations {

namespace fs = std::filesystem;

// Drops the folders and the last extension of a title: "talks/intro.v2.mp3" gives "intro.v2", and
// "a/b/." gives "b".
std::string note_stem(std::string_view title) {
  // The last component, as paths split: empty and "." components do not count.
  std::string_view last;
  bool any = false;
  size_t start = 0;
  while (start <= title.size()) {
    size_t slash = title.find('/', start);
    size_t end = slash == std::string_view::npos ? title.size() : slash;
    std::string_view part = title.substr(start, end - start);
    if (!part.empty() && part != ".") {
      last = part;
      any = true;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // A title without a real component, such as "//", comes back whole; obsidian_slug then reduces
  // it to "transcript".
  if (!any || last == "..") return std::string(title);
  size_t dot = last.rfind('.');
  // A dot in first place starts a name rather than an extension, so ".notes" stays whole.
  if (dot == std::string_view::npos || dot == 0) return std::string(last);
  return std::string(last.substr(0, dot));
}

// "Q3 Review (final)" is lowercased, its runs of other characters become "q3-review-final-", and
// the trim leaves "q3-review-final".
std::string obsidian_slug(std::string_view stem) {
  const std::string lower = unicode_lower(stem);
  std::string slug;
  bool in_run = false;
  // Every byte of a non-ASCII character is a separator, and a run is one "-", so walking
  // bytes gives the same result as walking characters.
  for (unsigned char c : lower) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
    if (keep) {
      slug += static_cast<char>(c);
      in_run = false;
    } else if (!in_run) {
      slug += '-';
      in_run = true;
    }
  }
  size_t b = slug.find_first_not_of('-');
  if (b == std::string::npos) return "transcript";
  size_t e = slug.find_last_not_of('-');
  slug = slug.substr(b, e - b + 1);
  // The slug is pure ASCII by now, so cutting at a byte count cannot split a character.
  if (slug.size() > kSlugChars) slug.resize(kSlugChars);
  return slug;
}

std::string utc_date(int64_t unix_secs) {
  time_t t = static_cast<time_t>(unix_secs);
  struct tm tm {};
  // Fills the local struct instead of the static one gmtime shares between threads; this code runs
  // on the blocking pool. Years count from 1900 and months from 0, hence the additions below.
  gmtime_r(&t, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

namespace {

// The escape of one character in a double-quoted scalar, or empty when it stands as is.
std::string yaml_escape(char32_t cp) {
  switch (cp) {
    case '\\':
      return "\\\\";
    case '"':
      return "\\\"";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case 0x85:
      return "\\N";
    case 0x2028:
      return "\\L";
    case 0x2029:
      return "\\P";
    default:
      break;
  }
  // The control characters without a short escape above. None exceeds 0x9F, so two hex digits are
  // enough: 0x07 gives \x07.
  if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(cp));
    return buf;
  }
  return {};
}

// Calls fn(bytes, code point) per character; an invalid byte goes as U+FFFD.
template <class F>
void each_char(std::string_view text, F&& fn) {
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t len = decode_utf8_at(text, i, cp);
    if (len == 0) {
      fn(std::string_view("\xEF\xBF\xBD"), char32_t(0xFFFD));
      i += 1;
    } else {
      fn(text.substr(i, len), cp);
      i += len;
    }
  }
}

}  // namespace

// Characters without an escape are copied as their own bytes, so accented or non-Latin text stays
// readable in the note.
std::string yaml_quoted(std::string_view text) {
  std::string out = "\"";
  each_char(text, [&](std::string_view bytes, char32_t cp) {
    std::string esc = yaml_escape(cp);
    out += esc.empty() ? std::string(bytes) : esc;
  });
  out += '"';
  return out;
}

std::string yaml_plain(std::string_view text) {
  bool quote = false;
  each_char(text, [&](std::string_view, char32_t cp) {
    // A backslash or double quote alone does not force quotes; a tab or another control character
    // does.
    if (cp != '\\' && cp != '"' && !yaml_escape(cp).empty()) quote = true;
  });
  return quote ? yaml_quoted(text) : std::string(text);
}

// Front matter entries and the heading each end with their line, so a break inside a value would
// spill into the next one. "a\n\nb" becomes "a", two spaces, "b".
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t len = decode_utf8_at(text, i, cp);
    if (len == 0) {
      // An invalid byte is kept as it is; yaml_quoted later replaces it, while yaml_plain passes
      // it through unless it has to quote.
      out += text[i++];
      continue;
    }
    const bool line_break = cp == '\n' || cp == '\r' || cp == '\v' || cp == '\f' || cp == 0x85 ||
                            cp == 0x2028 || cp == 0x2029;
    if (!line_break) {
      out.append(text.substr(i, len));
    } else {
      out += ' ';
      // CR LF is one break.
      if (cp == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++len;
    }
    i += len;
  }
  return out;
}

std::string format_duration(double seconds) {
  if (std::isnan(seconds)) return "NaN";
  if (std::isinf(seconds)) return seconds > 0 ? "inf" : "-inf";
  // Fixed notation of a double stays under 330 characters even for the largest and the tiniest
  // values, so the conversion cannot run out of room and its error code is not examined.
  char buf[400];
  // Without a precision, to_chars gives the shortest digits that read back as the same value: 5.0
  // becomes "5" and 12.5 stays "12.5".
  auto r = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string obsidian_note(const IntegrationPayload& p, const std::string& date) {
  std::string note = "---\n";
  note += "date: " + date + "\n";
  note += "source: " + yaml_plain(one_line(p.source)) + "\n";
  const std::string title = one_line(p.filename);
  note += "filename: " + yaml_quoted(title) + "\n";
  if (p.duration_seconds)
    note += "duration_seconds: " + format_duration(*p.duration_seconds) + "\n";
  if (p.language) note += "language: " + yaml_plain(one_line(*p.language)) + "\n";
  note += "job_id: " + yaml_plain(one_line(p.job_id)) + "\n";
  note += "---\n\n";
  note += "# " + title + "\n\n";
  note += p.transcript_text + "\n";
  return note;
}

namespace {

bool has_nul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

}  // namespace

Result<std::optional<std::string>> export_to_obsidian(const IntegrationPayload& payload) {
  Result<Settings> settings = load_settings();
  if (!settings) return err(settings.error());
  const ObsidianSettings& o = settings->obsidian;
  if (!o.enabled) return std::optional<std::string>();
  if (!o.vault_path) return err("Obsidian vault_path missing");
  // Only an absent subfolder gets the default; an empty one puts the notes directly into the vault
  // folder.
  const std::string subfolder = o.subfolder.value_or("Transcripts");
  // A NUL would cut the path short in every system call.
  const std::string vault = path_from_handle(*o.vault_path);  // kept as a handle (settings.h)
  if (has_nul(vault) || has_nul(subfolder)) return err(os_error_text(EINVAL));

  const fs::path folder = fs::path(vault) / subfolder;
  // The folder is empty only when vault and subfolder both are; there is then nothing to create.
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return err(os_error_text(ec.value()));
  }

  const std::string stem = note_stem(payload.filename);
  const std::string base = utc_date(now_secs()) + "-" + obsidian_slug(stem);
  const std::string content = obsidian_note(payload, utc_date(now_secs()));

  AtomicWriteOptions options;
  // Makes the write itself refuse a taken name. The lstat below is only a first look and cannot
  // rule out another writer.
  options.no_replace = true;
  for (int n = 0; n <= kMaxNoteVariants; ++n) {
    // The names run base.md, base-1.md, base-2.md and so on, up to kMaxNoteVariants.
    const std::string name = n == 0 ? base + ".md" : base + "-" + std::to_string(n) + ".md";
    const fs::path candidate = folder / name;
    // Anything at the path, a link included (dangling or not), takes the name: a link is
    // never written through.
    struct stat st {};
    // A failed lstat for whatever reason goes on to the write, which then reports its own error.
    if (::lstat(candidate.c_str(), &st) == 0) continue;
    // Fresh for each try, so an EEXIST from an earlier name cannot be mistaken for this one's.
    FileError cause;
    options.cause = &cause;
    Status written = write_file_atomic(candidate, content, options);
    if (written) return std::optional<std::string>(candidate.string());
    // Taken between the look and the write (another note being written at the same
    // moment): the next name.
    if (cause.code == EEXIST) continue;
    return err(written.error());
  }
  return err("too many name collisions");
}

}  // namespace tallow::integrations
