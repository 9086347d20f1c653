// The Obsidian note: a finished transcript written as a new Markdown note with a
// front-matter block into a folder of the user's vault. A note is never replaced: a taken
// name gets a numbered variant, and the file is created exclusively and whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "integrations/payload.h"

namespace tallow::integrations {

// Longest slug, in characters (all ASCII).
inline constexpr size_t kSlugChars = 60;
// Numbered variants tried after the plain name: "-1" to "-99".
inline constexpr int kMaxNoteVariants = 99;

// The title's last path component without its last extension ("Talk.final.mp3" gives
// "Talk.final", ".hidden" stays); the whole title when it has no last component.
std::string note_stem(std::string_view title);

// Lower case by the Unicode rules, ASCII letters and digits kept, every run of other
// characters one "-", no "-" at either end, at most 60 characters; "transcript" when
// nothing is left.
std::string obsidian_slug(std::string_view stem);

// "YYYY-MM-DD" of the Unix time in UTC.
std::string utc_date(int64_t unix_secs);

// A YAML double-quoted scalar: backslash, double quote, line breaks and control characters
// escaped.
std::string yaml_quoted(std::string_view text);
// The text as it is, or quoted as above when it holds a line break or control character.
std::string yaml_plain(std::string_view text);

// The text on one line: every line break (LF, CR, CR LF, VT, FF, NEL, U+2028, U+2029)
// becomes one space; invalid UTF-8 stays as it is.
std::string one_line(std::string_view text);

// The shortest decimal that reads back as the same double, without exponent; a whole
// value without fraction ("5"); "NaN", "inf", "-inf".
std::string format_duration(double seconds);

// The note: front matter (date, source, filename, [duration_seconds], [language], job_id),
// the title as heading, the transcript. Each front-matter value and the heading are put on
// one line first, so a name cannot add lines to the note or end its front matter.
std::string obsidian_note(const IntegrationPayload& payload, const std::string& date);

// Writes the note; answers its full path, nullopt when Obsidian is disabled now, or the
// failure text: the settings error, "Obsidian vault_path missing", the system's text of a
// failed folder creation or write, "too many name collisions". Blocking.
Result<std::optional<std::string>> export_to_obsidian(const IntegrationPayload& payload);

}  // namespace tallow::integrations
