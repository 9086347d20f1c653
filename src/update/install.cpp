#include "update/install.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>  // renameat2, RENAME_EXCHANGE
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "config/app_paths.h"
#include "config/deployment.h"
#include "core/atomic_file.h"
#include "core/json.h"
#include "core/text_util.h"
#include "core/unique_fd.h"
#include "update/minisign.h"
#include "update/unpack.h"
#include "update/update.h"
#include "update/version.h"

extern char** environ;

namespace tallow::update {

namespace fs = std::filesystem;

namespace {

std::mutex g_mu;
std::optional<fs::path> g_install_override;
RestartHook g_restart_hook;
std::atomic<int> g_swap_fault{0};
std::atomic<int> g_exchange_refused{0};
SwapStepHook g_step_hook;

std::string shown(const fs::path& p) {
  return lossy_utf8(p.string());
}

// A fresh folder beside `install_dir`, named after it.
Result<fs::path> make_beside(const fs::path& install_dir, const char* what) {
  std::string tmpl =
      (install_dir.parent_path() / ("." + install_dir.filename().string() + "." + what + "-XXXXXX"))
          .string();
  if (!mkdtemp(tmpl.data())) return err("create " + lossy_utf8(tmpl) + ": " + os_error_text(errno));
  return fs::path(tmpl);
}

void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec)
    std::fprintf(stderr, "[update] could not remove %s: %s\n", shown(p).c_str(),
                 ec.message().c_str());
}

void step(std::string_view name) {
  SwapStepHook hook;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    hook = g_step_hook;
  }
  if (hook) hook(name);
}

// An advisory lock on a folder this process is working on (a staging folder, the old
// version during the swap); released when the process ends, however it ends.
class FolderLock {
 public:
  explicit FolderLock(const fs::path& p)
      : fd_(open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {
    if (fd_) flock(fd_.get(), LOCK_EX);
  }

 private:
  UniqueFd fd_;
};

// True when another process holds the folder's lock.
bool folder_in_use(const fs::path& p) {
  const UniqueFd fd(open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return fd && flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (std::string_view arg : split_pieces(all, '\0')) args.emplace_back(arg);
  return args;
}

}  // namespace

void set_install_folder_override(std::optional<fs::path> folder) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_install_override = std::move(folder);
}

fs::path resolved_folder(const fs::path& dir) {
  std::error_code ec;
  fs::path absolute = fs::absolute(dir, ec);
  if (ec) return dir;
  fs::path out = fs::weakly_canonical(absolute, ec);
  return ec ? absolute : out;
}

Result<fs::path> install_folder() {
  {
    std::lock_guard<std::mutex> lk(g_mu);
    if (g_install_override) return resolved_folder(*g_install_override);
  }
  auto exe = running_program();
  if (!exe) return err("find the installed application: " + exe.error());
  fs::path bin = exe->parent_path();
  if (bin.filename() != "bin")
    return err("the application is not installed in a bin folder: " + shown(*exe));
  return resolved_folder(bin.parent_path());
}

Result<fs::path> updatable_install_folder() {
  auto dir = install_folder();
  if (!dir) return err(dir.error());
  if (Status s = check_own_install_folder(*dir, running_version()); !s) return err(s.error());
  return dir;
}

bool can_write_beside(const fs::path& install_dir) {
  return access(install_dir.parent_path().c_str(), W_OK | X_OK) == 0;
}

void set_swap_fault_for_tests(int errnum) {
  g_swap_fault = errnum;
}

void set_exchange_refused_for_tests(int errnum) {
  g_exchange_refused = errnum;
}

void set_swap_step_hook_for_tests(SwapStepHook hook) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_step_hook = std::move(hook);
}

Status swap_install_folder(const fs::path& staging, const fs::path& install_dir,
                           const std::function<Status()>& before_exchange) {
  std::error_code ec;
  if (!fs::is_regular_file(staging / kInstalledBinary, ec))
    return err(std::string("the package holds no ") + kInstalledBinary);
  struct stat old_stat {};
  bool had_old = lstat(install_dir.c_str(), &old_stat) == 0;
  if (!had_old && errno != ENOENT)
    return err("read " + shown(install_dir) + ": " + os_error_text(errno));
  // mkdtemp made the staging folder private; the new install folder gets the old one's
  // mode (0755 for a first install), so other users can still start the application.
  struct stat target_stat {};
  mode_t mode =
      had_old && stat(install_dir.c_str(), &target_stat) == 0 ? target_stat.st_mode & 07777 : 0755;
  if (chmod(staging.c_str(), mode) != 0)
    return err("set the mode of " + shown(staging) + ": " + os_error_text(errno));
  // The old tree is ours until the swap is over (the staging folder is already, see
  // install_package_fd): a start meanwhile leaves it alone.
  std::optional<FolderLock> old_lock;
  if (had_old) old_lock.emplace(install_dir);
  step("staged");
  // Whatever changed in the install folder while the package was unpacked is seen here,
  // the last moment before it is moved out (and then removed).
  if (before_exchange) {
    if (Status s = before_exchange(); !s) return s;
  }
  auto move_in_failed = [&](int e) {
    return err("move the new version into " + shown(install_dir) + ": " + os_error_text(e));
  };
  if (int fault = g_swap_fault.exchange(0)) return move_in_failed(fault);
  if (!had_old) {
    if (rename(staging.c_str(), install_dir.c_str()) != 0) return move_in_failed(errno);
    step("swapped");
    return {};
  }
  int refused = g_exchange_refused.load();
  int rc = refused ? -1
                   : renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, install_dir.c_str(),
                               RENAME_EXCHANGE);
  int e = refused ? refused : errno;
  if (rc == 0) {
    // The staging name now holds the old version.
    step("swapped");
    remove_tree(staging);
    return {};
  }
  if (e != EINVAL && e != ENOSYS) return move_in_failed(e);

  // A file system without the exchange: two renames, the old folder aside in between.
  auto aside = make_beside(install_dir, "old");
  if (!aside) return err(aside.error());
  // The empty folder mkdtemp made keeps the name ours; rename replaces an empty folder.
  if (rename(install_dir.c_str(), aside->c_str()) != 0) {
    int moved = errno;
    rmdir(aside->c_str());
    return err("move " + shown(install_dir) + " aside: " + os_error_text(moved));
  }
  step("moved aside");
  if (rename(staging.c_str(), install_dir.c_str()) != 0) {
    int moved = errno;
    if (rename(aside->c_str(), install_dir.c_str()) != 0)
      std::fprintf(stderr, "[update] could not put %s back from %s: %s\n",
                   shown(install_dir).c_str(), shown(*aside).c_str(), std::strerror(errno));
    return move_in_failed(moved);
  }
  step("swapped");
  remove_tree(*aside);
  return {};
}

Status recover_interrupted_swap(const fs::path& install_dir) {
  const fs::path parent = install_dir.parent_path();
  const std::string name = install_dir.filename().string();
  std::vector<fs::path> olds, stagings;
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    std::string entry = it->path().filename().string();
    std::error_code kind;
    for (auto [what, into] : {std::pair{".old-", &olds}, std::pair{".staging-", &stagings}}) {
      std::string prefix = "." + name + what;
      if (entry.size() == prefix.size() + 6 && entry.compare(0, prefix.size(), prefix) == 0 &&
          it->is_directory(kind) && !it->is_symlink(kind) && !folder_in_use(it->path()))
        into->push_back(it->path());
    }
  }
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return err("read " + shown(parent) + ": " + ec.message());
  }
  std::sort(olds.begin(), olds.end());
  struct stat st {};
  if (lstat(install_dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return err("read " + shown(install_dir) + ": " + os_error_text(errno));
    // The crash came between moving the old version aside and moving the new one in:
    // the old version goes back. Whatever else is left is not known to be whole.
    auto old = std::find_if(olds.begin(), olds.end(), [](const fs::path& p) {
      std::error_code e;
      return fs::is_regular_file(p / kInstalledBinary, e);
    });
    if (old == olds.end()) return {};
    if (rename(old->c_str(), install_dir.c_str()) != 0)
      return err("restore " + shown(install_dir) + " from " + shown(*old) + ": " +
                 os_error_text(errno));
    std::fprintf(stderr, "[update] an interrupted update was undone: %s restored\n",
                 shown(install_dir).c_str());
    olds.erase(old);
  }
  // The install folder is whole: what is left beside it is an unfinished staging folder
  // or an old version whose removal did not finish.
  Status out;
  for (const auto* list : {&olds, &stagings}) {
    for (const auto& p : *list) {
      std::error_code e;
      fs::remove_all(p, e);
      if (e && out) out = err("remove " + shown(p) + ": " + e.message());
    }
  }
  if (out && (!olds.empty() || !stagings.empty()))
    std::fprintf(stderr, "[update] removed what an interrupted update left beside %s\n",
                 shown(install_dir).c_str());
  return out;
}

Status check_not_older(const std::string& version, const std::string& running) {
  if (version_below(version, running))
    return err("version " + lossy_utf8(version) + " is older than the running version " +
               lossy_utf8(running));
  return {};
}

Status install_package_fd(int fd, const fs::path& given_dir, const std::string& version) {
  // The folder itself, every link on its way resolved, before anything is made beside it:
  // the staging folder and the exchange then work on the folder the links lead to, and a
  // link on the way stays as it is.
  std::error_code ec;
  const fs::path install_dir = fs::canonical(given_dir, ec);
  if (ec) {
    // A folder that is not there is refused as any other that is not the program's own.
    if (Status s = check_own_install_folder(given_dir, running_version()); !s) return s;
    return err("read " + shown(given_dir) + ": " + os_error_text(ec.value()));
  }
  auto still_own = [&] { return check_own_install_folder(install_dir, running_version()); };
  if (Status s = still_own(); !s) return s;
  auto staging = make_beside(install_dir, "staging");
  if (!staging) return err(staging.error());
  FolderLock lock(*staging);
  Status unpacked = unpack_package_fd(fd, *staging);
  if (!unpacked) {
    remove_tree(*staging);
    return unpacked;
  }
  auto top = check_unpacked_package(*staging, version);
  if (!top) {
    remove_tree(*staging);
    return err(top.error());
  }
  // The exchange leaves the old version at `top`, inside the staging folder.
  Status swapped = swap_install_folder(*top, install_dir, still_own);
  remove_tree(*staging);
  return swapped;
}

std::vector<std::string> privileged_install_argv(const std::string& self_binary,
                                                 const std::string& package,
                                                 const std::string& signature_file,
                                                 const std::string& install_dir) {
  return {"pkexec", self_binary, kApplyUpdateArg, package, signature_file, install_dir};
}

Status run_argv(const std::vector<std::string>& argv) {
  if (argv.empty()) return err("nothing to run");
  std::vector<char*> cargs;
  for (const auto& a : argv) cargs.push_back(const_cast<char*>(a.c_str()));
  cargs.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, cargs[0], nullptr, nullptr, cargs.data(), environ);
  if (rc != 0) return err("start " + argv[0] + ": " + os_error_text(rc));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return err("wait for " + argv[0] + ": " + os_error_text(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status))
    return err(argv[0] + " ended with status " + std::to_string(WEXITSTATUS(status)));
  return err(argv[0] + " ended by signal " + std::to_string(WTERMSIG(status)));
}

int apply_update_helper(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s %s PACKAGE SIGNATURE INSTALL_DIR\n", argv[0], kApplyUpdateArg);
    return 2;
  }
  auto fail = [](const std::string& text) {
    std::fprintf(stderr, "[update] %s\n", text.c_str());
    return 1;
  };
  const fs::path install_dir = resolved_folder(argv[4]);
  // A swap this helper ran before may have been cut short: finish or undo it first.
  if (Status r = recover_interrupted_swap(install_dir); !r) return fail(r.error());
  std::error_code ec;
  if (!fs::is_regular_file(install_dir / kInstalledBinary, ec))
    return fail("not an install folder: " + shown(install_dir));
  // The caller checked the folder before starting this helper; it is checked again here,
  // with this process's rights, before anything is read or written.
  if (Status own = check_own_install_folder(install_dir, running_version()); !own)
    return fail(own.error());
  const std::string file_name = fs::path(argv[2]).filename().string();
  // Work on a copy in a folder only this process can write, so the file that was checked
  // is the file that is unpacked.
  char tmpl[] = "/tmp/tallowmere-apply-XXXXXX";
  if (!mkdtemp(tmpl)) return fail(std::string("create work folder: ") + std::strerror(errno));
  fs::path work = tmpl;
  fs::path copy = work / "package";
  fs::copy_file(argv[2], copy, ec);
  std::string sig_text;
  FileError fe;
  if (ec || !read_whole_file(argv[3], sig_text, fe)) {
    remove_tree(work);
    return fail("read the package: " + (ec ? ec.message() : fe.text()));
  }
  auto key = parse_minisign_key(deployment().update_pubkey);
  auto sig = parse_minisign_signature(sig_text);
  UniqueFd fd(open(copy.c_str(), O_RDONLY | O_CLOEXEC));
  Status checked = !key   ? Status(err(key.error()))
                   : !sig ? as_bad_signature(Status(err(sig.error())))
                   : !fd  ? Status(err(os_error_text(errno)))
                          : as_bad_signature(verify_minisign_fd(*key, *sig, fd.get()));
  // The signed comment names the package and its version: never one below this one.
  std::string version;
  if (checked) {
    auto named = signed_release(*sig);
    if (!named)
      checked = as_bad_signature(Status(err(named.error())));
    else if (Status s = check_signed_release(*sig, file_name, named->version); !s)
      checked = as_bad_signature(s);
    else
      checked = check_not_older(named->version, running_version());
    if (named) version = named->version;
  }
  Status installed = checked ? install_package_fd(fd.get(), install_dir, version) : checked;
  fd.reset();
  remove_tree(work);
  if (!installed) return fail(installed.error());
  return 0;
}

void set_restart_hook(RestartHook hook) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_restart_hook = std::move(hook);
}

Status restart_into(const fs::path& install_dir) {
  std::string binary = (install_dir / kInstalledBinary).string();
  RestartHook hook;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    hook = g_restart_hook;
  }
  if (hook) {
    hook(binary);
    return {};
  }
  std::vector<std::string> args = own_arguments();
  if (args.empty()) args.push_back(binary);
  args[0] = binary;
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  std::fflush(nullptr);
  execv(binary.c_str(), cargs.data());
  return err("restart " + lossy_utf8(binary) + ": " + os_error_text(errno));
}

}  // namespace tallow::update
