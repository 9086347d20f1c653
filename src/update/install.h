// Putting a verified release package in place of the installed application, and the
// restart into it.
//
// The install folder is the folder above the running binary's bin/ folder (so
// /opt/tallowmere for /opt/tallowmere/bin/tallowmere). The package is unpacked into a
// staging folder beside it (".tallowmere.staging-XXXXXX"); its top folder
// (tallowmere-{version}/) is then exchanged with the install folder in one step
// (renameat2 with RENAME_EXCHANGE), so that the install folder exists whenever the process
// may die; the staging folder then holds the old version, which is removed. Only where
// the file system refuses the exchange is the install folder renamed aside
// (".tallowmere.old-XXXXXX") and the package's top folder renamed into its place; when that second
// rename fails the old folder is renamed back. A start finds what a crash left beside the install
// folder and finishes or undoes the swap
// (`recover_interrupted_swap`). When the folder beside it cannot be written, the same
// steps run as a privileged helper through pkexec, started with an argument vector
// (never a shell line).
//
// An update replaces only an install folder that is the program's own: one a release
// package was unpacked into, which holds that package's list of everything in it
// (package_list.h) and nothing the list does not name. A build tree (scripts/run.sh starts
// build/bin/tallowmere), a prefix `cmake --install` or a distribution's package manager
// filled (/usr/local, ~/.local, /usr), or a package's folder with anything added, holds no
// list or more than it names: it is refused before anything is downloaded, unpacked beside
// it or swapped, and updated the way it was installed. The unpacked package is checked
// against its own list before the swap.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "update/package_list.h"

namespace tallow::update {

// The binary a package must hold, relative to the install folder.
inline constexpr const char* kInstalledBinary = "bin/tallowmere";
// The argument that starts the privileged helper.
inline constexpr const char* kApplyUpdateArg = "--apply-update";

// The install folder: the override when set, else derived from /proc/self/exe; with every
// link on its way resolved (`resolved_folder`).
Result<std::filesystem::path> install_folder();
// `dir` made absolute, with the links on the way to its longest existing part resolved.
std::filesystem::path resolved_folder(const std::filesystem::path& dir);
void set_install_folder_override(std::optional<std::filesystem::path> folder);

// The install folder when it is the program's own (`check_own_install_folder` with the
// running version), else the refusal, or why the install folder was not found.
Result<std::filesystem::path> updatable_install_folder();
// Unpacks the package of `version` open at `fd` beside `install_dir`, checks it against
// its list and swaps its top folder in (this process's own rights); what was unpacked is
// removed when it is refused. `install_dir` is resolved first (fs::canonical): a link on
// its way stays, and the folder it leads to is updated. Refused before anything is
// written when the folder is not the program's own, and again, with nothing moved, when
// it is no longer (a file written into it meanwhile) right before the exchange.
Status install_package_fd(int fd, const std::filesystem::path& install_dir,
                          const std::string& version);

// Swaps a filled folder (the unpacked package's top folder) in for `install_dir`; the old
// folder is restored when the swap fails and removed when it succeeded. A staging folder
// without `kInstalledBinary` is refused. `before_exchange`, when given, is asked right
// before anything is moved; its refusal ends the swap with both folders as they were.
Status swap_install_folder(const std::filesystem::path& staging,
                           const std::filesystem::path& install_dir,
                           const std::function<Status()>& before_exchange = {});

// Finishes or undoes a swap of `install_dir` that a crash interrupted, from what is left
// beside it: when the install folder is missing, the old version that was moved aside is
// moved back; then the staging and old folders left over are removed. Folders another
// process is still working on are left alone. Run at every start and by the privileged
// helper; fails with the first step that could not be done.
Status recover_interrupted_swap(const std::filesystem::path& install_dir);

// True when a staging folder can be created beside `install_dir` by this process.
bool can_write_beside(const std::filesystem::path& install_dir);

// Refuses a release `version` below the `running` one: "version {} is older than the
// running version {}".
Status check_not_older(const std::string& version, const std::string& running);

// The argument vector of the privileged helper: pkexec, this binary, the helper
// argument, the package, its signature file and the install folder.
std::vector<std::string> privileged_install_argv(const std::string& self_binary,
                                                 const std::string& package,
                                                 const std::string& signature_file,
                                                 const std::string& install_dir);

// Runs an argument vector and waits for it; fails with its exit status.
Status run_argv(const std::vector<std::string>& argv);

// The privileged helper's body (argv as given to main): finishes or undoes a swap a crash
// interrupted, copies the package somewhere only it can write, checks its signature
// against the build's key and that its trusted comment names the package file and a
// version not below the running one, installs it. Answers the process exit status.
int apply_update_helper(int argc, char** argv);

// Restarts into the installed binary: the hook when one is set, else execv of
// {install_dir}/bin/tallowmere with this process's arguments. Does not return unless the
// hook does or execv fails.
using RestartHook = std::function<void(const std::string& binary)>;
void set_restart_hook(RestartHook hook);
Status restart_into(const std::filesystem::path& install_dir);

// Faults for tests: the step that moves the new version in fails with this errno.
void set_swap_fault_for_tests(int errnum);
// Tests: the file system refuses the one-step exchange with this errno (EINVAL, ENOSYS),
// so the swap takes two renames; 0 restores the exchange.
void set_exchange_refused_for_tests(int errnum);
// Tests: called at each step of the swap: "staged" (before the swap), "moved aside" (two
// renames only: the install folder is aside), "swapped" (the new version is in, the old
// one not yet removed).
using SwapStepHook = std::function<void(std::string_view step)>;
void set_swap_step_hook_for_tests(SwapStepHook hook);

}  // namespace tallow::update
