/*
 * Reads minisign public keys and signatures from text and checks a package's bytes against them
 * with libsodium. A key and a signature are parsed first, into fixed-size fields whose lengths the
 * later steps rely on. Verification then compares key ids, hashes the package or takes it whole
 * depending on the signature's algorithm, and checks two signatures: one over the package, one
 * over the first signature and the trusted comment. The file and version read from that comment
 * therefore prove something only once verification with the same signature has passed. The one
 * shared state is libsodium's start-up, done once per process.
 */
#include "update/minisign.h"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "core/atomic_file.h"
#include "core/json.h"

namespace tallow::update {

namespace {

constexpr size_t kPiece = 64 * 1024;
// The legacy form signs the bytes themselves, so they must all be in memory at once.
constexpr uint64_t kLegacyMaxBytes = 512ull * 1024 * 1024;

// sodium_init answers 0 on the first start, 1 when already started and -1 on failure, hence the
// test for >= 0. The static keeps the first answer, a failure included.
bool init_sodium() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
    --e;
  return std::string(s.substr(b, e - b));
}

// Strict except for line breaks inside the text, which are skipped. Empty text decodes to an empty
// string rather than nullopt, so callers must check the decoded length.
std::optional<std::string> from_base64(std::string_view text) {
  std::string t = trim(text);
  std::string out(t.size(), '\0');
  size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first character it cannot decode and still
  // reports success; comparing `end` with the text's end is what refuses trailing garbage. Decoded
  // bytes are fewer than the characters, so a buffer of the text's size is enough.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), t.data(),
                        t.size(), "\r\n", &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != t.data() + t.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// Blank lines at the end are dropped, those in between stay and count: "a\n\nb\n" gives "a", ""
// and "b". The parsers' exact line counts depend on this.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line(
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

bool starts_with(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

// The text itself when it already reads as minisign lines, else its base64 decoding.
std::string plain_text(std::string_view text) {
  std::string t = trim(text);
  // A bare key line begins with "RW" because its first two bytes are "Ed", and 0x45 0x64 encodes
  // to R, W. Text that is neither readable nor base64 is returned as it is, for the parsers to
  // refuse.
  if (starts_with(t, "untrusted comment:") || starts_with(t, "RW")) return t;
  if (auto decoded = from_base64(t)) return *decoded;
  return t;
}

}  // namespace

// Runs from the last byte to the first, as the id is a little-endian number: bytes 01 02 03 04 05
// 06 07 08 give "0807060504030201".
std::string key_id_hex(const std::array<uint8_t, 8>& id) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (size_t i = id.size(); i-- > 0;) {
    out += hex[id[i] >> 4];
    out += hex[id[i] & 15];
  }
  return out;
}

Result<MinisignKey> parse_minisign_key(std::string_view text) {
  std::string plain = plain_text(text);
  auto lines = lines_of(plain);
  std::string key_line;
  if (lines.size() == 1) {
    key_line = lines[0];
  } else if (lines.size() == 2 && starts_with(lines[0], "untrusted comment:")) {
    key_line = lines[1];
  } else {
    return err("the public key is not a minisign key");
  }
  auto raw = from_base64(key_line);
  // 2 bytes of algorithm, 8 of key id and 32 of public key make 42; the fixed offsets of the
  // copies below are in bounds only after this check.
  if (!raw || raw->size() != 42) return err("the public key is not a minisign key");
  if (raw->substr(0, 2) != "Ed") return err("the public key's algorithm is not supported");
  MinisignKey k;
  std::memcpy(k.key_id.data(), raw->data() + 2, 8);
  std::memcpy(k.public_key.data(), raw->data() + 10, 32);
  return k;
}

// Success passes through unchanged; only a failure gets the prefix.
Status as_bad_signature(Status checked) {
  if (checked) return checked;
  return err(kBadSignature + checked.error());
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  auto lines = lines_of(plain_text(text));
  if (lines.size() != 4 || !starts_with(lines[0], "untrusted comment:") ||
      !starts_with(lines[2], "trusted comment: "))
    return err("the signature is not a minisign signature");
  auto raw = from_base64(lines[1]);
  auto global = from_base64(lines[3]);
  // 2 bytes of algorithm, 8 of key id and 64 of signature make 74; the global signature is a bare
  // 64.
  if (!raw || raw->size() != 74 || !global || global->size() != 64)
    return err("the signature is not a minisign signature");
  MinisignSignature s;
  s.algorithm = raw->substr(0, 2);
  if (s.algorithm != "ED" && s.algorithm != "Ed")
    return err("the signature's algorithm is not supported");
  std::memcpy(s.key_id.data(), raw->data() + 2, 8);
  std::memcpy(s.signature.data(), raw->data() + 10, 64);
  // The prefix goes with its trailing space, since the global signature covers only the text after
  // it; one byte more or less would fail the check.
  s.trusted_comment = lines[2].substr(std::strlen("trusted comment: "));
  std::memcpy(s.global_signature.data(), global->data(), 64);
  return s;
}

namespace {

// Must run before any other libsodium call here. Matching ids prove nothing by themselves: they
// give a clearer refusal for a wrong key, and check_signed decides.
Status check_key_id(const MinisignKey& key, const MinisignSignature& sig) {
  if (!init_sodium()) return err("the signature cannot be checked: libsodium failed to start");
  if (key.key_id != sig.key_id)
    return err("the package was signed with key " + key_id_hex(sig.key_id) +
               ", not with the trusted key " + key_id_hex(key.key_id));
  return {};
}

Status check_signed(const MinisignKey& key, const MinisignSignature& sig,
                    const unsigned char* message, size_t len) {
  if (crypto_sign_verify_detached(sig.signature.data(), message, len, key.public_key.data()) != 0)
    return err("the package's signature does not match");
  // The second message is the 64 signature bytes followed directly by the comment, which ties the
  // comment to this very package: a comment taken from another signature fails.
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.public_key.data()) != 0)
    return err("the signature's trusted comment does not match");
  return {};
}

}  // namespace

// Splits the comment at tabs and skips fields it does not know: timestamp:5, file:app.tar and
// version:1.2 give app.tar and 1.2. A repeated file or version is refused, even with equal values,
// so there is never a choice between two. Verifies nothing itself.
Result<SignedRelease> signed_release(const MinisignSignature& sig) {
  std::optional<std::string> file, version;
  bool twice = false;
  std::string_view rest = sig.trusted_comment;
  for (;;) {
    size_t tab = rest.find('\t');
    std::string_view field = rest.substr(0, tab);
    auto take = [&](std::string_view name, std::optional<std::string>& into) {
      if (!starts_with(field, name)) return;
      if (into) twice = true;
      into = std::string(field.substr(name.size()));
    };
    take("file:", file);
    take("version:", version);
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  if (twice || !file || !version || file->empty() || version->empty())
    return err("the signature's trusted comment does not name the package's file and version");
  return SignedRelease{*file, *version};
}

Status check_signed_release(const MinisignSignature& sig, std::string_view file,
                            std::string_view version) {
  auto named = signed_release(sig);
  if (!named) return err(named.error());
  if (named->file != file)
    return err("the signature is for " + lossy_utf8(named->file) + ", not " +
               lossy_utf8(std::string(file)));
  if (named->version != version)
    return err("the signature is for version " + lossy_utf8(named->version) + ", not " +
               lossy_utf8(std::string(version)));
  return {};
}

Status verify_minisign(const MinisignKey& key, const MinisignSignature& sig,
                       std::string_view bytes) {
  if (Status s = check_key_id(key, sig); !s) return s;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (sig.algorithm == "Ed") return check_signed(key, sig, data, bytes.size());
  // Every algorithm but "Ed" lands here; the parser lets only "ED" through besides it. The signed
  // message is then the 64-byte BLAKE2b hash, not the package.
  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash(hash, sizeof hash, data, bytes.size(), nullptr, 0);
  return check_signed(key, sig, hash, sizeof hash);
}

// Gives the same verdict as verify_minisign without holding a prehashed package in memory. The
// descriptor must be seekable: reading starts at offset 0 wherever it stood, and a full read
// leaves it at the end.
Status verify_minisign_fd(const MinisignKey& key, const MinisignSignature& sig, int fd) {
  if (Status s = check_key_id(key, sig); !s) return s;
  if (lseek(fd, 0, SEEK_SET) < 0) return err("read package: " + os_error_text(errno));
  std::vector<unsigned char> piece(kPiece);
  crypto_generichash_state state;
  std::string whole;
  bool legacy = sig.algorithm == "Ed";
  if (!legacy) crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  for (;;) {
    ssize_t got = read(fd, piece.data(), piece.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return err("read package: " + os_error_text(errno));
    if (got == 0) break;
    if (legacy) {
      // Tested before the append, so the buffer never grows past the limit; a package of exactly
      // that size still passes.
      if (whole.size() + static_cast<size_t>(got) > kLegacyMaxBytes)
        return err("the package is too large for a legacy signature");
      whole.append(reinterpret_cast<const char*>(piece.data()), static_cast<size_t>(got));
    } else {
      crypto_generichash_update(&state, piece.data(), static_cast<size_t>(got));
    }
  }
  if (legacy)
    return check_signed(key, sig, reinterpret_cast<const unsigned char*>(whole.data()),
                        whole.size());
  unsigned char hash[crypto_generichash_BYTES_MAX];
  // The output length must equal the one given to crypto_generichash_init, as BLAKE2b mixes the
  // length into the hash.
  crypto_generichash_final(&state, hash, sizeof hash);
  return check_signed(key, sig, hash, sizeof hash);
}

}  // namespace tallow::update
