// Files this program owns: whole-file reads, and writes that never leave a file
// truncated or half-written.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/unique_fd.h"

namespace tallow {

// "{strerror text} (os error {errno})", the form of every operating-system cause.
std::string os_error_text(int errnum);

// The outcome of a file operation: 0 on success, else the errno, with its text.
struct FileError {
  int code = 0;
  // Writes: the failure came while the bytes were written or flushed, after the file was
  // made (false: making, renaming or reaching the file failed).
  bool while_writing = false;
  std::string text() const { return os_error_text(code); }
};

// The start of the failure of a file that is not there (ENOENT): "file gone: {path}".
// Decided from the error's number, so the page reads the kind whatever language the
// system's messages are in.
inline constexpr const char* kFileGone = "file gone: ";

// The failure of stat on `shown` (a path as shown) with `errnum`: "file gone: {path}" for
// ENOENT, else "stat {path}: {cause}".
std::string stat_failure_text(const std::string& shown, int errnum);

// The size of the entry at `path`, following symbolic links; `stat_failure_text` on
// failure. A path holding a NUL fails, never a shorter path.
Result<uint64_t> file_size_of(const std::string& path);

// Reads the whole file. On failure answers false and sets `error` (ENOENT when the file
// does not exist). A path holding a NUL fails with EINVAL.
bool read_whole_file(const std::filesystem::path& path, std::string& out, FileError& error);

// What `read_regular_file` found at the name it was given.
enum class FileReadKind {
  Read,        // a regular file, read whole
  Missing,     // nothing there (ENOENT)
  Link,        // a symbolic link not followed, or a loop of links (ELOOP)
  NotRegular,  // a folder, a FIFO, a device or a socket: never read
  TooLarge,    // over the limit, as found or as it grew while read
  Failed,      // any other failure: `code`
};

struct FileRead {
  FileReadKind kind = FileReadKind::Failed;
  int code = 0;       // the errno of Missing, Link and Failed
  struct stat st {};  // the file opened, for NotRegular, TooLarge and Read
  bool ok() const { return kind == FileReadKind::Read; }
};

// Reads the regular file `name` (relative to the folder open as `dirfd`, or to the working
// folder with AT_FDCWD; an absolute name is used as it is) into `out`, at most `max_bytes`.
// The file is opened once, without waiting (a FIFO or a device never blocks the thread),
// and checked and read through that descriptor. A symbolic link at `name` is refused
// unless `follow_link`, which reads the file it points to. `out` keeps its capacity
// between calls (a reader of many files reuses one buffer); its content is the file's
// only for Read. A name holding a NUL fails with EINVAL.
FileRead read_regular_file(int dirfd, const std::string& name, uint64_t max_bytes, std::string& out,
                           bool follow_link = false);

struct AtomicWriteOptions {
  // Permission bits of the new file, from its creation (reduced by the umask unless
  // `exact_mode`).
  mode_t mode = 0666;
  // Sets exactly `mode` on the new file, whatever the umask (settings.json: 0600).
  bool exact_mode = false;
  // Never replaces what is at `target` (a file, a folder, a link, dangling or not): the
  // write then fails with EEXIST and nothing changes. Either the whole new file appears
  // or none does.
  bool no_replace = false;
  // A regular file that is replaced keeps its permission bits (set on the new file
  // before any byte is written).
  bool keep_mode = false;
  // A symbolic link at `target` is written through, as opening it would: the file it
  // points to is replaced, the link stays.
  bool follow_link = false;
  // What a rename cannot replace is truncated and written in place, without blocking: a
  // device at `target`, or a writable file in a folder that does not let this program
  // add one. A pipe or socket at `target` is refused (ENXIO), never waited on.
  bool in_place_fallback = false;
  // When set, receives the errno of a failure (0 on success).
  FileError* cause = nullptr;
};

// Writes `bytes` to a temporary file beside `target` (named ".{name}.tmp-XXXXXX", which
// no listing of this program takes for one of its files), flushes it to the device,
// renames it over `target` and flushes the folder. On failure the target is untouched,
// the temporary file is removed, and the error is the operating-system cause.
Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                         const AtomicWriteOptions& options = {});

// The streaming form of the same write, for a file that arrives in pieces (a download):
// the temporary file is made beside `target` when the writer is made, takes the pieces as
// they come, and goes over `target` at `commit` (flushed, renamed, the folder flushed).
// A writer destroyed without a successful commit removes its temporary file, so `target`
// is either untouched or whole. Of the options, `mode`, `exact_mode`, `keep_mode` and
// `no_replace` apply; `target` is used as it is (no link followed, no in-place writing).
// Failures are the operating-system cause.
class AtomicFileWriter {
 public:
  explicit AtomicFileWriter(const std::filesystem::path& target,
                            const AtomicWriteOptions& options = {});
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  // Whether the temporary file was made and set up; else `error()` tells why.
  bool ok() const { return fd_.valid(); }
  // Whether the temporary file could be created at all (false: the folder refused it).
  bool created() const { return created_; }
  std::string error() const { return os_error_text(last_error_.code); }
  // The errno of the last failure, and whether it came while the bytes were written or
  // flushed (0 and false while none came).
  const FileError& last_error() const { return last_error_; }

  // Appends a piece.
  Status write(std::string_view piece);
  // Drops everything written so far (a transfer that starts over).
  Status reset();
  // Flushes the file, renames it over the target and flushes the folder. Once only.
  Status commit();

 private:
  Status fail(int code, bool while_writing);
  void discard();

  std::filesystem::path target_;
  std::filesystem::path tmp_;
  bool no_replace_ = false;
  bool created_ = false;
  UniqueFd fd_;
  FileError last_error_;
};

// True for a temporary name `write_file_atomic` makes: ".{name}.tmp-" and six letters or
// digits; with `for_name`, only those of that target name.
bool is_atomic_temp_name(std::string_view file_name, std::string_view for_name = {});

// Removes the temporary files that writes cut short by a crash left in `dir`: regular
// files with `is_atomic_temp_name` names (of `for_name` when given) last changed before
// this process started, so a write in progress now is never touched. Answers how many
// went; failures are skipped (a later start tries again).
size_t sweep_atomic_temp_files(const std::filesystem::path& dir, std::string_view for_name = {});

// The same, once per folder and process: for a store's first use.
void sweep_atomic_temp_files_once(const std::filesystem::path& dir, std::string_view for_name = {});

// Tests only: runs between the flush of the temporary file and the rename; an error
// answer makes the write fail there, as an interrupted write would. Pass nullptr to clear.
void set_atomic_write_fault_for_tests(
    std::function<Status(const std::filesystem::path& tmp)> fault);

}  // namespace tallow
