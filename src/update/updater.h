// The self-updater: the release document at the update endpoint, the package download
// with its signature check, and the installation.
//
// The release document (JSON):
//   {"version": "2.5.0", "notes": "...", "pub_date": "2026-12-01T09:00:00Z",
//    "minimum_version": "2.4.0",
//    "platforms": {"linux-x86_64": {"url": "https://.../tallowmere-2.5.0.tar.gz",
//                                   "signature": "<the .minisig text, base64>",
//                                   "length": 1234567}}}
// A release is offered when the running version is below `version` (see version.h) and
// the document has an entry for this platform. `length` (optional) is the package's size
// in bytes; a download is cut off past it, or past a ceiling when the document gives
// none. The signature's trusted comment must name the package's file (the URL's last
// part) and the release's version (see minisign.h).
//
// Endpoints and package URLs must be https. Builds with automation (and the tests) may
// also use plain http to this machine (127.0.0.1, localhost, [::1]), where the stand-in
// serves; nothing else.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/unique_fd.h"
#include "update/version.h"

namespace tallow::update {

// This machine's entry in the release document's platforms.
const char* platform_key();

// Whether plain http to this machine is accepted (default: builds with automation).
void set_loopback_http_allowed(bool allowed);
bool loopback_http_allowed();

// The URL rule above; an error text naming the refused URL without its query.
Status check_update_url(const std::string& url);

struct Release {
  std::string current_version;
  std::string version;
  std::optional<std::string> notes;
  std::optional<ReleaseDate> date;
  Json document;                   // the whole release document
  std::string url;                 // the package for this platform
  std::string signature;           // its detached signature, as the document gives it
  std::optional<uint64_t> length;  // its size in bytes, when the document gives it
};

// The package's file name: the URL's last path part, which must be a plain file name.
Result<std::string> package_file_name(const std::string& url);

// The largest package downloaded when the release document gives no length.
inline constexpr uint64_t kMaxPackageBytes = 512ull * 1024 * 1024;

// A downloaded package whose signature was checked: a file in a private temporary
// folder, named as the release names it, kept open; the folder goes when the last owner
// lets go.
class DownloadedPackage {
 public:
  DownloadedPackage(std::filesystem::path folder, std::string file_name, int fd);
  ~DownloadedPackage();
  DownloadedPackage(const DownloadedPackage&) = delete;
  DownloadedPackage& operator=(const DownloadedPackage&) = delete;

  int fd() const { return fd_.get(); }
  std::filesystem::path file() const;
  std::filesystem::path signature_file() const;
  // The version its signature names (set once the signature held).
  const std::string& version() const { return version_; }
  void set_version(std::string v) { version_ = std::move(v); }

 private:
  std::filesystem::path folder_;
  std::string file_name_;
  UniqueFd fd_;
  std::string version_;
};

// Called for every piece received: its length and the total the server announced
// (nullopt when it announced none, or one that is not a plain decimal number).
using ChunkFn = std::function<void(uint64_t length, std::optional<uint64_t> total)>;

struct UpdaterOptions {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string current_version;
  uint64_t max_package_bytes = kMaxPackageBytes;  // when the document gives no length
};

class Updater {
 public:
  // Fails when there is no usable endpoint or the public key cannot be read.
  static Result<Updater> build(const UpdaterOptions& options);

  // The release when a newer one exists for this platform, else nullopt.
  Result<std::optional<Release>> check() const;

  // Fetches the package to a temporary file (no more than the release's length, or the
  // ceiling) and checks its signature and that its trusted comment names this package
  // file and version; the package is given back only when all of that holds.
  Result<std::shared_ptr<DownloadedPackage>> download(const Release& release,
                                                      const ChunkFn& on_chunk) const;

  // Puts the package in place of the installed application (through pkexec when the
  // folder beside the install folder cannot be written); answers the install folder.
  // A package of a version below the running one is refused.
  Result<std::filesystem::path> install(const DownloadedPackage& package) const;

  const UpdaterOptions& options() const { return options_; }

 private:
  UpdaterOptions options_;
  struct Key;
  std::shared_ptr<const Key> key_;
};

}  // namespace tallow::update
