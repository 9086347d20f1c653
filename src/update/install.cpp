#include "update/install.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "core/atomic_file.h"
#include "core/json.h"
#include "shell/app_paths.h"
#include "shell/deployment.h"
#include "update/minisign.h"
#include "update/unpack.h"

extern char** environ;

namespace tallow::update {

namespace fs = std::filesystem;

namespace {

std::mutex g_mu;
std::optional<fs::path> g_install_override;
RestartHook g_restart_hook;
std::atomic<int> g_swap_fault{0};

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

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t nul = all.find('\0', pos);
    if (nul == std::string::npos) nul = all.size();
    args.push_back(all.substr(pos, nul - pos));
    pos = nul + 1;
  }
  return args;
}

}  // namespace

void set_install_folder_override(std::optional<fs::path> folder) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_install_override = std::move(folder);
}

Result<fs::path> install_folder() {
  {
    std::lock_guard<std::mutex> lk(g_mu);
    if (g_install_override) return *g_install_override;
  }
  auto exe = running_program();
  if (!exe) return err("find the installed application: " + exe.error());
  fs::path bin = exe->parent_path();
  if (bin.filename() != "bin")
    return err("the application is not installed in a bin folder: " + shown(*exe));
  return bin.parent_path();
}

bool can_write_beside(const fs::path& install_dir) {
  return access(install_dir.parent_path().c_str(), W_OK | X_OK) == 0;
}

void set_swap_fault_for_tests(int errnum) {
  g_swap_fault = errnum;
}

Status swap_install_folder(const fs::path& staging, const fs::path& install_dir) {
  std::error_code ec;
  if (!fs::is_regular_file(staging / kInstalledBinary, ec))
    return err(std::string("the package holds no ") + kInstalledBinary);
  auto aside = make_beside(install_dir, "old");
  if (!aside) return err(aside.error());
  // The empty folder mkdtemp made keeps the name ours; rename replaces an empty folder.
  bool had_old = fs::exists(install_dir, ec);
  if (!had_old) rmdir(aside->c_str());
  // mkdtemp made the staging folder private; the new install folder gets the old one's
  // mode (0755 for a first install), so other users can still start the application.
  struct stat old_stat {};
  mode_t mode =
      had_old && stat(install_dir.c_str(), &old_stat) == 0 ? old_stat.st_mode & 07777 : 0755;
  if (chmod(staging.c_str(), mode) != 0) {
    int e = errno;
    if (had_old) rmdir(aside->c_str());
    return err("set the mode of " + shown(staging) + ": " + os_error_text(e));
  }
  if (had_old && rename(install_dir.c_str(), aside->c_str()) != 0)
    return err("move " + shown(install_dir) + " aside: " + os_error_text(errno));
  int fault = g_swap_fault.exchange(0);
  int rc = fault ? -1 : rename(staging.c_str(), install_dir.c_str());
  if (rc != 0) {
    int e = fault ? fault : errno;
    if (had_old && rename(aside->c_str(), install_dir.c_str()) != 0)
      std::fprintf(stderr, "[update] could not put %s back from %s: %s\n",
                   shown(install_dir).c_str(), shown(*aside).c_str(), std::strerror(errno));
    return err("move the new version into " + shown(install_dir) + ": " + os_error_text(e));
  }
  if (had_old) remove_tree(*aside);
  return {};
}

Status install_package_fd(int fd, const fs::path& install_dir) {
  auto staging = make_beside(install_dir, "staging");
  if (!staging) return err(staging.error());
  Status unpacked = unpack_package_fd(fd, *staging);
  if (!unpacked) {
    remove_tree(*staging);
    return unpacked;
  }
  Status swapped = swap_install_folder(*staging, install_dir);
  if (!swapped) remove_tree(*staging);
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
  fs::path install_dir = fs::absolute(argv[4]);
  std::error_code ec;
  if (!fs::is_regular_file(install_dir / kInstalledBinary, ec))
    return fail("not an install folder: " + shown(install_dir));
  // Work on a copy in a folder only this process can write, so the file that was checked
  // is the file that is unpacked.
  char tmpl[] = "/tmp/tallowmere-apply-XXXXXX";
  if (!mkdtemp(tmpl)) return fail(std::string("create work folder: ") + std::strerror(errno));
  fs::path work = tmpl;
  fs::path copy = work / "package.tar.gz";
  fs::copy_file(argv[2], copy, ec);
  std::string sig_text;
  FileError fe;
  if (ec || !read_whole_file(argv[3], sig_text, fe)) {
    remove_tree(work);
    return fail("read the package: " + (ec ? ec.message() : fe.text()));
  }
  auto key = parse_minisign_key(deployment().update_pubkey);
  auto sig = parse_minisign_signature(sig_text);
  int fd = open(copy.c_str(), O_RDONLY | O_CLOEXEC);
  Status checked = !key     ? Status(err(key.error()))
                   : !sig   ? Status(err(sig.error()))
                   : fd < 0 ? Status(err(os_error_text(errno)))
                            : verify_minisign_fd(*key, *sig, fd);
  Status installed = checked ? install_package_fd(fd, install_dir) : checked;
  if (fd >= 0) close(fd);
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
