// Putting a verified release package in place of the installed application, and the
// restart into it.
//
// The install folder is the folder above the running binary's bin/ folder (so
// /opt/tallowmere for /opt/tallowmere/bin/tallowmere). The package is unpacked into a
// staging folder beside it; then the install folder is renamed aside, the staging folder
// renamed into its place, and only then is the old one removed. When the second rename
// fails the old folder is renamed back. When the folder beside it cannot be written,
// the same steps run as a privileged helper through pkexec, started with an argument
// vector (never a shell line).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace tallow::update {

// The binary a package must hold, relative to the install folder.
inline constexpr const char* kInstalledBinary = "bin/tallowmere";
// The argument that starts the privileged helper.
inline constexpr const char* kApplyUpdateArg = "--apply-update";

// The install folder: the override when set, else derived from /proc/self/exe.
Result<std::filesystem::path> install_folder();
void set_install_folder_override(std::optional<std::filesystem::path> folder);

// Unpacks the package open at `fd` beside `install_dir` and swaps it in (this process's
// own rights).
Status install_package_fd(int fd, const std::filesystem::path& install_dir);

// Swaps a filled staging folder in for `install_dir`; the old folder is restored when the
// swap fails and removed when it succeeded.
Status swap_install_folder(const std::filesystem::path& staging,
                           const std::filesystem::path& install_dir);

// True when a staging folder can be created beside `install_dir` by this process.
bool can_write_beside(const std::filesystem::path& install_dir);

// The argument vector of the privileged helper: pkexec, this binary, the helper
// argument, the package, its signature file and the install folder.
std::vector<std::string> privileged_install_argv(const std::string& self_binary,
                                                 const std::string& package,
                                                 const std::string& signature_file,
                                                 const std::string& install_dir);

// Runs an argument vector and waits for it; fails with its exit status.
Status run_argv(const std::vector<std::string>& argv);

// The privileged helper's body (argv as given to main): copies the package somewhere
// only it can write, checks its signature against the build's key, installs it.
// Answers the process exit status.
int apply_update_helper(int argc, char** argv);

// Restarts into the installed binary: the hook when one is set, else execv of
// {install_dir}/bin/tallowmere with this process's arguments. Does not return unless the
// hook does or execv fails.
using RestartHook = std::function<void(const std::string& binary)>;
void set_restart_hook(RestartHook hook);
Status restart_into(const std::filesystem::path& install_dir);

// Faults for tests: the swap's second rename fails with this errno.
void set_swap_fault_for_tests(int errnum);

}  // namespace tallow::update
