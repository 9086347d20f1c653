/*
 * Works out the per-user folders from environment variables, read afresh on each call, with the
 * user database and /tmp as fallbacks. The data folder builds on the home folder, and only
 * ensure_app_data_dir touches the disk to create anything.
 */
#include "config/app_paths.h"

#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <system_error>
#include <vector>

#include "core/atomic_file.h"

namespace tallow {

namespace fs = std::filesystem;

Result<fs::path> running_program() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return err(ec.message());
  return exe;
}

std::string home_dir() {
  if (const char* h = getenv("HOME"); h && *h) return h;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* out = nullptr;
  // ERANGE means the entry did not fit: a 16384-byte buffer doubles up to six times, to 1 MiB,
  // after which the lookup gives up and `out` stays null.
  while (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) == ERANGE &&
         buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  // The entry's strings live in `buf`, so the path is copied into the returned string before the
  // buffer goes.
  if (out && out->pw_dir && *out->pw_dir) return out->pw_dir;
  return {};
}

Result<fs::path> app_data_dir() {
  const char* xdg = getenv("XDG_DATA_HOME");
  // A relative value is passed over, as it would shift with the working directory.
  if (xdg && *xdg == '/') return fs::path(xdg) / kBundleId;
  std::string home = home_dir();
  if (home.empty()) return err("no home folder");
  return fs::path(home) / ".local" / "share" / kBundleId;
}

Result<fs::path> ensure_app_data_dir() {
  auto dir = app_data_dir();
  if (!dir) return dir;
  std::error_code ec;
  // A folder that already exists leaves `ec` clear, so repeated calls succeed.
  fs::create_directories(*dir, ec);
  if (ec) return err("mkdir " + dir->string() + ": " + os_error_text(ec.value()));
  return dir;
}

fs::path default_recordings_dir() {
  const char* tmp = getenv("TMPDIR");
  if (tmp && *tmp) return fs::path(tmp) / "tallowmere-recordings";
  return fs::path("/tmp") / ("tallowmere-recordings-" + std::to_string(geteuid()));
}

}  // namespace tallow
