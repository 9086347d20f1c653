// The update host: the release document and signed release packages.
//
//   GET /audio/desktop/updates.json
//     {"version", "notes", "pub_date", ["minimum_version"], "platforms": {"linux-x86_64":
//      {"url": "{origin}/updates/tallowmere-{version}.tar.gz", "signature": base64 of the
//      .minisig text, "length": the package's size}}}. The signature's trusted comment
//     names the file and the version ("timestamp:...\tfile:tallowmere-{version}.tar.gz\t
//     version:{version}\thashed"). The version is the running one (kAppVersion) until a test
//     asks for a newer one, so a launch against the stand-in is offered nothing by
//     default.
//   GET /updates/tallowmere-{version}.tar.gz
//     the package, in the form of a release (one top folder tallowmere-{version}/ with its
//     list, see tarball.h): a tiny install tree (bin/tallowmere, a VERSION file, a
//     relative link) and `padding_kib` KiB of random bytes, sent in pieces of 16 KiB.
//   GET /updates/_control
//     the settings below, the public key setting and the number of package downloads.
//   POST /updates/_control  {any of:}
//     "version", "notes", "pub_date": texts; "minimum_version": any JSON value, written as
//     given ("reset": true removes it with everything else);
//     "package": "good" | "tampered" (a byte changed after signing) | "wrong_key" (signed
//     by another key, with its id) | "legacy" (the older "Ed" signature form) |
//     "rollback" (the document offers `version` but points at the genuinely signed
//     package of the older 2.4.0, with that package's signature) | "unlisted" (genuinely
//     signed, but the archive holds a file its list does not name);
//     "length": the entry's length as given (a number, or null to leave it out; "reset"
//     goes back to the package's true size);
//     "chunked": true sends no content length; "status": the package answer's status;
//     "delay_ms": pause before each piece; "padding_kib": size of the padding.
//
// The signing key pair is made when the process starts; its public half is the
// TALLOWMERE_UPDATE_PUBKEY line of the stand-in's environment.
#include <sodium.h>

#include <map>
#include <mutex>
#include <string>

#include "config/version.h"
#include "standin/minisign_signer.h"
#include "standin/standin.h"
#include "standin/tarball.h"

namespace standin {

const SigningKey& update_signing_key() {
  static const SigningKey key = generate_signing_key();
  return key;
}

namespace {

const SigningKey& other_signing_key() {
  static const SigningKey key = generate_signing_key();
  return key;
}

struct UpdateSettings {
  std::string version = tallow::kAppVersion;
  std::string notes = "Faster uploads, and the sidebar remembers its width.";
  std::string pub_date = "2026-12-01T09:30:00.5Z";
  std::optional<nlohmann::json> minimum_version;
  std::string package = "good";
  bool chunked = false;
  int status = 200;
  int delay_ms = 0;
  int padding_kib = 256;
  std::optional<nlohmann::json> length;  // unset: the package's size
};

// The older release that "rollback" offers in place of the new one.
constexpr const char* kRollbackVersion = "2.4.0";

std::string package_name(const std::string& version) {
  return "tallowmere-" + version + ".tar.gz";
}

struct UpdateState {
  std::mutex m;
  UpdateSettings settings;
  std::map<std::string, std::string> packages;  // "{version}/{padding}" -> bytes
  int downloads = 0;
};

UpdateState& state(StandIn& s) {
  return s.state<UpdateState>("updates");
}

// The package of `version` (made once per version, padding and form).
std::string package_bytes(UpdateState& st, const std::string& version, int padding_kib,
                          const std::string& form) {
  const bool unlisted = form == "unlisted";
  std::string key = version + "/" + std::to_string(padding_kib) + (unlisted ? "/unlisted" : "");
  auto it = st.packages.find(key);
  if (it != st.packages.end()) return it->second;
  ReleaseContents contents;
  if (padding_kib > 0) {
    std::string padding(static_cast<size_t>(padding_kib) * 1024, '\0');
    randombytes_buf(padding.data(), padding.size());
    contents.extra.push_back({"share/tallowmere/padding.bin", TarEntry::Kind::File, padding, 0644});
  }
  if (unlisted)
    contents.unlisted.push_back(
        {"bin/tallowmere-helper", TarEntry::Kind::File, "#!/bin/sh\n", 0755});
  std::string bytes = release_package(version, contents);
  st.packages[key] = bytes;
  return bytes;
}

std::string signature_for(const std::string& bytes, const std::string& mode,
                          const std::string& version) {
  SignOptions o;
  if (mode == "legacy") o.form = SignatureForm::Legacy;
  o.trusted_comment = release_trusted_comment(package_name(version), version, o.form);
  const SigningKey& key = mode == "wrong_key" ? other_signing_key() : update_signing_key();
  return sign_minisign(key, bytes, o);
}

nlohmann::json settings_json(const UpdateState& st) {
  const auto& c = st.settings;
  return {{"version", c.version},
          {"notes", c.notes},
          {"pub_date", c.pub_date},
          {"minimum_version", c.minimum_version ? *c.minimum_version : nlohmann::json()},
          {"package", c.package},
          {"chunked", c.chunked},
          {"status", c.status},
          {"delay_ms", c.delay_ms},
          {"padding_kib", c.padding_kib},
          {"length", c.length ? *c.length : nlohmann::json("true size")},
          {"downloads", st.downloads},
          {"public_key", public_key_setting(update_signing_key())}};
}

// GET /audio/desktop/updates.json
void release_document(StandIn& s, const httplib::Request&, httplib::Response& res) {
  auto& st = state(s);
  std::lock_guard<std::mutex> lk(st.m);
  const auto& c = st.settings;
  std::string version = c.package == "rollback" ? kRollbackVersion : c.version;
  std::string bytes = package_bytes(st, version, c.padding_kib, c.package);
  nlohmann::json entry = {{"url", s.origin() + "/updates/" + package_name(version)},
                          {"signature", base64(signature_for(bytes, c.package, version))}};
  if (!c.length)
    entry["length"] = bytes.size();
  else if (!c.length->is_null())
    entry["length"] = *c.length;
  nlohmann::json doc = {{"version", c.version},
                        {"notes", c.notes},
                        {"pub_date", c.pub_date},
                        {"platforms", {{"linux-x86_64", entry}, {"linux-aarch64", entry}}}};
  if (c.minimum_version) doc["minimum_version"] = *c.minimum_version;
  reply_json(res, 200, doc);
}

// Sends `bytes` in pieces of 16 KiB, `delay_ms` apart, with or without a content length.
void send_package(StandIn& s, std::string bytes, int delay_ms, bool chunked,
                  httplib::Response& res) {
  auto body = std::make_shared<std::string>(std::move(bytes));
  auto piece = [&s, body, delay = delay_ms](size_t offset, httplib::DataSink& sink) {
    if (offset >= body->size()) {
      sink.done();
      return true;
    }
    if (delay > 0 && !s.sleep_ms(delay)) return false;
    size_t n = std::min<size_t>(16 * 1024, body->size() - offset);
    return sink.write(body->data() + offset, n);
  };
  res.status = 200;
  if (chunked) {
    res.set_chunked_content_provider(
        "application/gzip",
        [piece](size_t offset, httplib::DataSink& sink) { return piece(offset, sink); });
  } else {
    res.set_content_provider(
        body->size(), "application/gzip",
        [piece](size_t offset, size_t, httplib::DataSink& sink) { return piece(offset, sink); });
  }
}

// GET /updates/tallowmere-{version}.tar.gz
void package_download(StandIn& s, const httplib::Request& req, httplib::Response& res) {
  auto& st = state(s);
  std::string bytes;
  UpdateSettings c;
  {
    std::lock_guard<std::mutex> lk(st.m);
    c = st.settings;
    bytes = package_bytes(st, req.matches[1].str(), c.padding_kib, c.package);
    ++st.downloads;
  }
  if (c.status < 200 || c.status > 299) {
    res.status = c.status;
    res.set_content("no package here", "text/plain");
    return;
  }
  if (c.package == "tampered") bytes[bytes.size() / 2] ^= 0x20;
  send_package(s, std::move(bytes), c.delay_ms, c.chunked, res);
}

// GET /updates/_control
void get_settings(StandIn& s, const httplib::Request&, httplib::Response& res) {
  auto& st = state(s);
  std::lock_guard<std::mutex> lk(st.m);
  reply_json(res, 200, settings_json(st));
}

// POST /updates/_control
void set_settings(StandIn& s, const httplib::Request& req, httplib::Response& res) {
  auto body = parse_body(req);
  if (!body || !body->is_object()) return reply_json(res, 400, {{"error", "a JSON object"}});
  auto& st = state(s);
  std::lock_guard<std::mutex> lk(st.m);
  auto& c = st.settings;
  const auto& b = *body;
  if (b.value("reset", false)) c = UpdateSettings();
  if (b.contains("version")) c.version = b["version"].get<std::string>();
  if (b.contains("notes")) c.notes = b["notes"].get<std::string>();
  if (b.contains("pub_date")) c.pub_date = b["pub_date"].get<std::string>();
  if (b.contains("minimum_version")) c.minimum_version = b["minimum_version"];
  if (b.contains("package")) c.package = b["package"].get<std::string>();
  if (b.contains("chunked")) c.chunked = b["chunked"].get<bool>();
  if (b.contains("status")) c.status = b["status"].get<int>();
  if (b.contains("delay_ms")) c.delay_ms = b["delay_ms"].get<int>();
  if (b.contains("padding_kib")) c.padding_kib = b["padding_kib"].get<int>();
  if (b.contains("length")) c.length = b["length"];
  reply_json(res, 200, settings_json(st));
}

void install(StandIn& s) {
  auto& srv = s.server();
  srv.Get("/audio/desktop/updates.json", serve(s, release_document));
  srv.Get(R"(/updates/tallowmere-([0-9A-Za-z.+\-]+)\.tar\.gz)", serve(s, package_download));
  srv.Get("/updates/_control", serve(s, get_settings));
  srv.Post("/updates/_control", serve(s, set_settings));
}

Registrar registrar("updates", &install);

}  // namespace

}  // namespace standin
