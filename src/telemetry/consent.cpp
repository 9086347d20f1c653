/*
 * Keeps the consent decision and the analytics identities in small files, which read_text_file
 * loads and write_file_atomic replaces. Consent goes from file text through parse_consent to
 * load_consent, and consent_given folds every failure into no. For an event's id,
 * current_distinct_id tries the cache, then the distinct_id file, then get_anon_id, which makes an
 * id when none is stored. The cached identified id is shared between threads; its mutex is held
 * only around the cached value, not around file access.
 */
#include "telemetry/consent.h"

#include <errno.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <random>
#include <system_error>

#include "config/app_paths.h"
#include "core/atomic_file.h"
#include "core/services.h"
#include "core/strict_json.h"
#include "core/text_util.h"

namespace tallow::telemetry {

namespace fs = std::filesystem;

namespace {

// Consent files larger than this are not read: they are not the program's.
constexpr size_t kMaxConsentBytes = 64 * 1024;

// The identified id in front of the distinct_id file.
struct DistinctIdCache {
  std::mutex m;
  std::optional<std::string> id;
};

// Allocated once and never destroyed, so a thread still asking for the id while the process exits
// finds a live mutex.
DistinctIdCache& distinct_cache() {
  static DistinctIdCache* c = new DistinctIdCache();
  return *c;
}

enum class ReadOutcome { Ok, Missing, Failed };

// Reads one of the small files of this part. Only a missing entry counts as absent; an
// entry that is not a regular file (a folder, a FIFO that would block) is a failure, as
// is content that is not UTF-8.
ReadOutcome read_text_file(const fs::path& path, std::string& out, std::string& error,
                           size_t max_bytes = 0) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // ENOTDIR means that a parent in the path is not a folder, so the file cannot exist there and
    // counts as missing.
    if (errno == ENOENT || errno == ENOTDIR) return ReadOutcome::Missing;
    error = os_error_text(errno);
    return ReadOutcome::Failed;
  }
  if (!S_ISREG(st.st_mode)) {
    error = os_error_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    return ReadOutcome::Failed;
  }
  if (max_bytes > 0 && static_cast<uint64_t>(st.st_size) > max_bytes) {
    error = "file too large";
    return ReadOutcome::Failed;
  }
  FileError fe;
  if (!read_whole_file(path, out, fe)) {
    // The file can vanish between the stat and this read; that is absence too, not a failure.
    if (fe.code == ENOENT) return ReadOutcome::Missing;
    error = fe.text();
    return ReadOutcome::Failed;
  }
  if (!is_valid_utf8(out)) {
    error = "stream did not contain valid UTF-8";
    return ReadOutcome::Failed;
  }
  return ReadOutcome::Ok;
}

}  // namespace

Json ConsentState::to_answer() const {
  Json j = Json::object();
  j["decided_at"] = decided_at ? Json(*decided_at) : Json(nullptr);
  j["opted_in"] = opted_in ? Json(*opted_in) : Json(nullptr);
  return j;
}

Result<fs::path> app_data_folder() {
  auto dir = app_data_dir();
  if (!dir) return err("app_data_dir: " + dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return err("mkdir: " + os_error_text(ec.value()));
  return dir;
}

std::string consent_file_text(bool opted_in, int64_t decided_at) {
  return std::string("{\n  \"opted_in\": ") + (opted_in ? "true" : "false") +
         ",\n  \"decided_at\": " + std::to_string(decided_at) + "\n}";
}

ConsentState parse_consent(std::string_view text) {
  ConsentState out;
  try {
    sjson::Reader r(text, false);
    // Each rejection returns a fresh state instead of out, so a yes read before the bad part never
    // survives: opted_in true followed by a second opted_in gives undecided.
    if (r.peek() != sjson::Kind::Object) return {};
    r.begin_object();
    bool seen_opted = false, seen_decided = false;
    std::string key;
    while (r.next_key(key)) {
      if (key == "opted_in") {
        if (seen_opted) return {};
        seen_opted = true;
        if (r.peek() == sjson::Kind::Null) {
          r.read_null();
        } else {
          out.opted_in = sjson::read_boolean(r);
        }
      } else if (key == "decided_at") {
        if (seen_decided) return {};
        seen_decided = true;
        if (r.peek() == sjson::Kind::Null) {
          r.read_null();
        } else {
          out.decided_at = sjson::read_i64(r);
        }
      } else {
        r.skip_value();
      }
    }
    r.finish();
  } catch (const sjson::ReadFailure&) {
    return {};
  }
  return out;
}

Result<ConsentState> load_consent() {
  auto dir = app_data_folder();
  if (!dir) return err(dir.error());
  std::string text, error;
  switch (read_text_file(*dir / kConsentFile, text, error, kMaxConsentBytes)) {
    case ReadOutcome::Missing:
      return ConsentState{};
    case ReadOutcome::Failed:
      return err("read: " + error);
    case ReadOutcome::Ok:
      break;
  }
  return parse_consent(text);
}

bool consent_given() {
  auto c = load_consent();
  return c && c->given();
}

Status save_consent(bool opted_in) {
  auto dir = app_data_folder();
  if (!dir) return err(dir.error());
  int64_t now = now_secs();
  // A clock set before 1970 gives a negative time, which is stored as 0.
  if (now < 0) now = 0;
  Status st = write_file_atomic(*dir / kConsentFile, consent_file_text(opted_in, now));
  if (!st) return err("write: " + st.error());
  return {};
}

std::string new_uuid_v4() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from the first byte still unfilled.
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No kernel generator: the library's, which reads the system's entropy source.
      std::random_device rd;
      for (; got < sizeof b; ++got) b[got] = static_cast<unsigned char>(rd());
      break;
    }
    got += static_cast<size_t>(n);
  }
  // The high half of byte 6 becomes the version 4 and the top two bits of byte 8 the variant 10:
  // 0xAB turns into 0x4B here, and 0x1C into 0x9C on the next line.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0f];
  }
  return out;
}

Result<std::string> get_anon_id() {
  auto dir = app_data_folder();
  if (!dir) return err(dir.error());
  fs::path path = *dir / kAnonIdFile;
  std::string text, error;
  switch (read_text_file(path, text, error)) {
    case ReadOutcome::Failed:
      return err("read: " + error);
    case ReadOutcome::Ok: {
      std::string_view id = trim_unicode_whitespace(text);
      // Text that is blank or over 64 bytes falls through and is replaced by a new id; a failed
      // read returns an error instead, so a file that exists but cannot be read is not
      // overwritten.
      if (!id.empty() && id.size() <= 64) return std::string(id);
      break;
    }
    case ReadOutcome::Missing:
      break;
  }
  std::string id = new_uuid_v4();
  Status st = write_file_atomic(path, id);
  // An id that was not stored is not handed out, because the next call would make a different one.
  if (!st) return err("write: " + st.error());
  return id;
}

std::string current_distinct_id() {
  DistinctIdCache& c = distinct_cache();
  {
    std::lock_guard<std::mutex> lk(c.m);
    if (c.id) return *c.id;
  }
  if (auto dir = app_data_dir()) {
    std::string text, error;
    if (read_text_file(*dir / kDistinctIdFile, text, error) == ReadOutcome::Ok) {
      std::string_view id = trim_unicode_whitespace(text);
      if (!id.empty()) {
        std::string kept(id);
        std::lock_guard<std::mutex> lk(c.m);
        c.id = kept;
        return kept;
      }
    }
  }
  // This fallback is not cached, so an identity stored later is still found.
  auto anon = get_anon_id();
  return anon ? *anon : std::string("unknown");
}

std::string store_identity(const std::string& id) {
  auto anon = get_anon_id();
  std::string previous = anon ? *anon : std::string();
  // The identified id is the signed-in e-mail: readable by the user only, as the settings.
  AtomicWriteOptions opts;
  opts.mode = 0600;
  opts.exact_mode = true;
  // A failed write is ignored: the cache below still makes the id current for this process, but
  // only the file carries it to the next run.
  if (auto dir = app_data_folder()) (void)write_file_atomic(*dir / kDistinctIdFile, id, opts);
  DistinctIdCache& c = distinct_cache();
  std::lock_guard<std::mutex> lk(c.m);
  c.id = id;
  return previous;
}

void clear_identity() {
  if (auto dir = app_data_folder()) {
    std::error_code ec;
    fs::remove(*dir / kDistinctIdFile, ec);
  }
  DistinctIdCache& c = distinct_cache();
  std::lock_guard<std::mutex> lk(c.m);
  c.id.reset();
}

// With the cache empty, the next current_distinct_id reads the file again, as a newly started
// process would.
void reset_identity_cache_for_tests() {
  DistinctIdCache& c = distinct_cache();
  std::lock_guard<std::mutex> lk(c.m);
  c.id.reset();
}

}  // namespace tallow::telemetry
