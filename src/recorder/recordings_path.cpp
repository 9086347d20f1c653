/*
 * Builds the file name of a new recording and prepares the folder that will hold it. The functions
 * share no state, but the label must go through the filter first, because the path builder puts it
 * into the name unchecked. Choosing a name only looks at the folder and reserves nothing, so the
 * file itself must still be created exclusively.
 */
#include "recorder/recordings_path.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <system_error>

#include "core/atomic_file.h"
#include "core/json.h"
#include "core/text_util.h"
#include "core/unique_fd.h"

namespace tallow::recorder {

namespace fs = std::filesystem;

namespace {

bool safe_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// A dangling link counts as taken, since lstat does not follow it. So does a failure such as
// EACCES, because only ENOENT shows that the name is free.
bool name_taken(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

Err mkdir_error(const fs::path& dir, const std::string& cause) {
  return err("mkdir " + quote_input(dir.native()) + ": " + cause);
}

}  // namespace

// Dropped characters leave no gap: "Mic 1/2" gives "Mic12". A label with no allowed character
// gives an empty string.
std::string safe_source_label(std::string_view label) {
  std::string out;
  for (char c : label)
    if (safe_char(c)) out.push_back(c);
  return out;
}

std::string recording_time_stamp(int64_t unix_secs) {
  time_t t = static_cast<time_t>(unix_secs);
  struct tm local {};
  if (!::localtime_r(&t, &local)) return "00000000-000000";
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
  return std::string(buf, n);
}

fs::path next_recording_path(const fs::path& dir, std::string_view safe_label,
                             std::string_view stamp) {
  std::string base = "tallowmere-" + std::string(safe_label) + "-" + std::string(stamp);
  fs::path p = dir / (base + ".wav");
  // A bound keeps a folder full of names from turning this into an endless loop; the
  // exclusive creation then refuses the taken name.
  for (int n = 1; n <= 100000 && name_taken(p); ++n)
    p = dir / (base + "-" + std::to_string(n) + ".wav");
  return p;
}

Status ensure_recordings_dir(const fs::path& dir, bool private_folder) {
  // c_str() ends at the first NUL, so the calls below would act on a shorter path than the one
  // given.
  if (dir.native().find('\0') != std::string::npos) return mkdir_error(dir, os_error_text(EINVAL));
  std::error_code ec;
  if (!private_folder) {
    fs::create_directories(dir, ec);
    if (ec) return mkdir_error(dir, os_error_text(ec.value()));
    // is_directory follows links, so a link to a folder is accepted here, unlike in the private
    // branch.
    if (!fs::is_directory(dir, ec)) return mkdir_error(dir, os_error_text(ENOTDIR));
    return {};
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return mkdir_error(dir.parent_path(), os_error_text(ec.value()));
  }
  // EEXIST goes on to the checks below, which decide whether the folder found is acceptable.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return mkdir_error(dir, os_error_text(errno));
  // Whether just made or found, it must be our own folder and not a link to elsewhere.
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    int e = errno;
    if (e == ELOOP || e == ENOTDIR)
      return mkdir_error(dir, "exists and is not a private folder of this user");
    return mkdir_error(dir, os_error_text(e));
  }
  // Owner and mode are read and changed through the descriptor, so they concern the same folder
  // even if its name is given to another meanwhile.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return mkdir_error(dir, os_error_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return mkdir_error(dir, "exists and is not a private folder of this user");
  // The mask includes the setuid, setgid and sticky bits, so 02700 is also reset to 0700.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0)
    return mkdir_error(dir, os_error_text(errno));
  return {};
}

}  // namespace tallow::recorder
