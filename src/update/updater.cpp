/*
 * Finds, fetches and installs a release. Updater::build checks the endpoints and the key, check
 * reads the release document, download writes the package to a private temporary folder and
 * verifies it, and install hands it to the installer directly or through a privileged run of this
 * program. A Release carries the document's values from check to download, and a DownloadedPackage
 * owns the folder and the open descriptor from then until its last owner lets go. Failures come
 * back as error texts, while a release that is not newer or has no entry for this platform is an
 * empty result.
 */
#include "update/updater.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "cloud/http.h"
#include "config/app_paths.h"
#include "core/atomic_file.h"
#include "core/strict_json.h"
#include "update/install.h"
#include "update/minisign.h"

namespace tallow::update {

namespace fs = std::filesystem;

namespace {

#ifdef TALLOWMERE_UPDATE_LOOPBACK_HTTP
std::atomic<bool> g_loopback_http{true};
#else
std::atomic<bool> g_loopback_http{false};
#endif

constexpr size_t kMaxDocumentBytes = 1024 * 1024;

const http::Client& update_client() {
  // Made on first use and never deleted, so it stays usable while static objects are destroyed at
  // exit.
  static const http::Client* client = [] {
    http::ClientOptions o;
    o.connect_timeout_ms = 30'000;
    return new http::Client(o);
  }();
  return *client;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The host of an http(s) URL, lower case; empty when there is none.
std::string host_of(const std::string& url, size_t scheme_end) {
  size_t begin = scheme_end + 3;
  size_t end = url.find_first_of("/?#", begin);
  std::string authority =
      url.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  // An IPv6 address has colons of its own, so it is kept up to its bracket instead of being cut at
  // the first colon.
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    return close == std::string::npos ? std::string() : lower(authority.substr(0, close + 1));
  }
  return lower(authority.substr(0, authority.find(':')));
}

std::optional<uint64_t> plain_decimal(const std::string& text) {
  // The largest 19-digit number is below 2^64, so the loop needs no overflow test.
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

Status write_all(int fd, const char* data, size_t len) {
  // write may take only part of the data, or be interrupted by a signal before taking any; both
  // cases go round again.
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err("write package: " + os_error_text(errno));
    data += n;
    len -= static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

// Defined here so that the header does not need the minisign types. Copies of an Updater share one
// key.
struct Updater::Key {
  MinisignKey key;
};

const char* platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#else
  return "linux-unknown";
#endif
}

void set_loopback_http_allowed(bool allowed) {
  g_loopback_http = allowed;
}

bool loopback_http_allowed() {
  return g_loopback_http;
}

Status check_update_url(const std::string& url) {
  std::string l = lower(url.substr(0, 8));
  if (l.rfind("https://", 0) == 0 && !host_of(url, 5).empty()) return {};
  if (l.rfind("http://", 0) == 0 && loopback_http_allowed()) {
    std::string host = host_of(url, 4);
    if (host == "127.0.0.1" || host == "localhost" || host == "[::1]") return {};
  }
  return err("not an https URL: " + http::redact_url(url));
}

// ---- DownloadedPackage ---------------------------------------------------------------

DownloadedPackage::DownloadedPackage(fs::path folder, std::string file_name, int fd)
    : folder_(std::move(folder)), file_name_(std::move(file_name)), fd_(fd) {}

DownloadedPackage::~DownloadedPackage() {
  // The descriptor is closed before its file is removed. The folder goes with everything in it, so
  // the object must be its sole owner; the error code keeps remove_all from throwing out of a
  // destructor.
  fd_.reset();
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

fs::path DownloadedPackage::file() const {
  return folder_ / file_name_;
}

fs::path DownloadedPackage::signature_file() const {
  return folder_ / (file_name_ + ".minisig");
}

Result<std::string> package_file_name(const std::string& url) {
  std::string path = url.substr(0, url.find_first_of("?#"));
  std::string name = path.substr(path.rfind('/') + 1);
  // The name becomes a file in the temporary folder, so a leading dot is refused, which rules out
  // "." and "..". Percent signs are refused too, as nothing is decoded.
  bool plain = !name.empty() && name.size() <= 200 && name.front() != '.';
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
          c == '-' || c == '_' || c == '+'))
      plain = false;
  if (!plain) return err("the package URL does not end in a file name: " + http::redact_url(url));
  return name;
}

// ---- Updater -------------------------------------------------------------------------

Result<Updater> Updater::build(const UpdaterOptions& options) {
  if (options.endpoints.empty() || options.endpoints.front().empty())
    return err("no update endpoint is configured");
  // A single refused endpoint fails the whole build, even when others would do.
  for (const auto& e : options.endpoints)
    if (Status s = check_update_url(e); !s) return err("update endpoint " + s.error());
  if (options.pubkey.empty()) return err("no update public key is configured");
  auto key = parse_minisign_key(options.pubkey);
  if (!key) return err(key.error());
  Updater u;
  u.options_ = options;
  u.key_ = std::make_shared<const Key>(Key{*key});
  return u;
}

Result<std::optional<Release>> Updater::check() const {
  std::string last_error;
  for (const auto& endpoint : options_.endpoints) {
    http::Request req;
    req.url = endpoint;
    req.header("accept", "application/json");
    auto out = update_client().send(req);
    if (!out.ok()) {
      last_error = out.failure().text;
      // Only a failed request or a bad status moves on to the next endpoint. Once an endpoint has
      // answered with success, its document decides, and a faulty one ends the check.
      continue;
    }
    if (!out->success()) {
      last_error = "the update server answered status " + std::to_string(out->status);
      continue;
    }
    if (out->body.size() > kMaxDocumentBytes) return err("the release document is too large");
    auto doc = sjson::parse_strict(lossy_utf8(out->body));
    if (!doc) return err("the release document is not valid JSON: " + doc.error());
    if (!doc->is_object()) return err("the release document is not a JSON object");
    const Json& d = *doc;
    if (!d.contains("version") || !d["version"].is_string())
      return err("the release document has no version");
    Release r;
    r.current_version = options_.current_version;
    r.version = d["version"].get<std::string>();
    // Not newer, no platforms object and no entry for this platform all mean that nothing is
    // offered; none of them is an error.
    if (!version_below(r.current_version, r.version)) return std::optional<Release>();
    auto platforms = d.find("platforms");
    if (platforms == d.end() || !platforms->is_object()) return std::optional<Release>();
    auto entry = platforms->find(platform_key());
    if (entry == platforms->end()) return std::optional<Release>();
    if (!entry->is_object() || !entry->contains("url") || !(*entry)["url"].is_string() ||
        !entry->contains("signature") || !(*entry)["signature"].is_string())
      return err(std::string("the release for ") + platform_key() +
                 " has no package url or signature");
    r.url = (*entry)["url"].get<std::string>();
    r.signature = (*entry)["signature"].get<std::string>();
    if (auto l = entry->find("length"); l != entry->end()) {
      // A negative, fractional or quoted length fails the check instead of being ignored, because
      // it sets the limit of the download.
      if (!l->is_number_unsigned())
        return err(std::string("the release for ") + platform_key() +
                   " has a length that is not a byte count");
      r.length = l->get<uint64_t>();
    }
    if (auto n = d.find("notes"); n != d.end() && n->is_string()) r.notes = n->get<std::string>();
    if (auto p = d.find("pub_date"); p != d.end() && p->is_string()) {
      r.date = parse_release_date(p->get<std::string>());
      // A bad date is only logged; the release is still offered, without one.
      if (!r.date) std::fprintf(stderr, "[update] the release's pub_date is not a date\n");
    }
    // Must stay last: d, platforms and entry all point into this document.
    r.document = std::move(*doc);
    return std::optional<Release>(std::move(r));
  }
  // Reached only when every endpoint failed; the text is that of the last one.
  return err(last_error);
}

Result<std::shared_ptr<DownloadedPackage>> Updater::download(const Release& release,
                                                             const ChunkFn& on_chunk) const {
  // The package's URL comes from the document, so it has to pass the same rule as the endpoints.
  // These checks run before anything is created on disk.
  if (Status s = check_update_url(release.url); !s) return err("package " + s.error());
  auto sig = parse_minisign_signature(release.signature);
  if (!sig) return err(kBadSignature + sig.error());
  auto file_name = package_file_name(release.url);
  if (!file_name) return err(file_name.error());
  // The release's length bounds the download; without one, the ceiling does.
  const uint64_t ceiling = options_.max_package_bytes;
  if (release.length && *release.length > ceiling)
    return err("the package is larger than " + std::to_string(ceiling) + " bytes");
  // The announced length is the exact limit. With the default ceiling of 512 MiB, a release
  // announcing 600 MiB is refused above without a request.
  const uint64_t limit = release.length.value_or(ceiling);
  auto too_large = [&] {
    return release.length
               ? "the package is larger than the release says (" + std::to_string(limit) + " bytes)"
               : "the package is larger than " + std::to_string(limit) + " bytes";
  };

  std::string tmpl = (fs::temp_directory_path() / "tallowmere-update-XXXXXX").string();
  // mkdtemp fills in the X's inside tmpl itself and makes a folder only this user can enter.
  if (!mkdtemp(tmpl.data())) return err("create " + lossy_utf8(tmpl) + ": " + os_error_text(errno));
  fs::path folder = tmpl;
  // Opened for reading as well, since the signature is later checked through this same descriptor.
  int fd = open((folder / *file_name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Saved first, because remove_all may change errno.
    int e = errno;
    std::error_code ec;
    fs::remove_all(folder, ec);
    return err("create package file: " + os_error_text(e));
  }
  // From here on the package owns the folder and fd, so each failing return below cleans up both.
  // The sink uses the bare fd, which is valid only while package lives.
  auto package = std::make_shared<DownloadedPackage>(folder, *file_name, fd);

  // The outer optional tells whether the header was looked at yet, the inner one whether it gave a
  // usable number.
  std::optional<std::optional<uint64_t>> total;  // read from the answer's first piece on
  uint64_t received = 0;
  http::Request req;
  req.url = release.url;
  req.sink = [&](std::string_view piece) -> Status {
    if (!total) total = plain_decimal(http::current_answer_header("content-length"));
    // received never exceeds limit, so the subtraction cannot wrap. With a limit of 1000 and 900
    // received, a piece of 101 bytes is refused before any of it is written.
    if ((*total && **total > limit) || piece.size() > limit - received) return err(too_large());
    received += piece.size();
    if (Status s = write_all(fd, piece.data(), piece.size()); !s) return s;
    if (on_chunk) on_chunk(piece.size(), *total);
    return {};
  };
  auto out = update_client().send(req);
  if (!out.ok()) return err(out.failure().text);
  if (!out->success())
    return err("Download request failed with status: " + std::to_string(out->status));
  // The sink already stopped anything longer, so a difference here means too few bytes.
  if (release.length && received != *release.length)
    return err("the package is shorter than the release says (" + std::to_string(received) +
               " of " + std::to_string(*release.length) + " bytes)");
  if (fsync(fd) != 0) return err("write package: " + os_error_text(errno));

  // The order matters: the file's bytes are checked against the signature first, then the signed
  // file name and version, and only then is the version recorded on the package.
  if (Status s = as_bad_signature(verify_minisign_fd(key_->key, *sig, fd)); !s)
    return err(s.error());
  if (Status s = as_bad_signature(check_signed_release(*sig, *file_name, release.version)); !s)
    return err(s.error());
  if (Status s = check_not_older(release.version, options_.current_version); !s)
    return err(s.error());
  package->set_version(release.version);
  // Stored beside the package because the privileged installation is given paths to both files,
  // not the descriptor.
  Status sig_saved = write_file_atomic(package->signature_file(), release.signature);
  if (!sig_saved) return err(sig_saved.error());
  return package;
}

Result<fs::path> Updater::install(const DownloadedPackage& package) const {
  // Asked again because the package may have been held for a while and may come from another
  // Updater than this one.
  if (Status s = check_not_older(package.version(), options_.current_version); !s)
    return err(s.error());
  auto dir = updatable_install_folder();
  if (!dir) return err(dir.error());
  if (can_write_beside(*dir)) {
    // Works from the descriptor the signature was checked through, not from the path.
    if (Status s = install_package_fd(package.fd(), *dir, package.version()); !s)
      return err(s.error());
    return *dir;
  }
  auto self = running_program();
  if (!self) return err("find the running application: " + self.error());
  // The command refers to the files by path, so the package must stay alive until it has finished.
  Status s = run_argv(privileged_install_argv(self->string(), package.file().string(),
                                              package.signature_file().string(), dir->string()));
  if (!s) return err(s.error());
  return *dir;
}

}  // namespace tallow::update
