// Detached minisign signatures over a release package, checked with libsodium.
//
// A public key is the key file's text ("untrusted comment: ...\nRW...\n"), that text in
// base64 (as the deployment setting holds it), or the bare key line. A signature is the
// .minisig text or that text in base64. Both algorithms are read: "ED" (Ed25519 over
// the BLAKE2b-512 hash of the package) and the legacy "Ed" (Ed25519 over the bytes
// themselves); then the trusted comment's global signature is checked too.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tallow::update {

struct MinisignKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> public_key{};
};

struct MinisignSignature {
  std::string algorithm;  // "ED" or "Ed"
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<uint8_t, 64> global_signature{};
};

// The prefix of a package refused by its signature (none that reads, another key's, bytes
// or a trusted comment that do not match it, a comment naming another file or version):
// the page reads it as its kind. The checks below answer their causes without it; the
// update's steps put it before them (`as_bad_signature`).
inline constexpr const char* kBadSignature = "bad signature: ";

// A failed signature check told as one: kBadSignature before its text. Success stays.
Status as_bad_signature(Status checked);

Result<MinisignKey> parse_minisign_key(std::string_view text);
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// The key id as minisign shows it: 16 upper-case hex digits.
std::string key_id_hex(const std::array<uint8_t, 8>& id);

// Checks the signature of the file open at `fd` (read from its start). Leaves the file
// offset at an unspecified place.
Status verify_minisign_fd(const MinisignKey& key, const MinisignSignature& sig, int fd);

// The release a signature's trusted comment names: its tab-separated "file:" and
// "version:" fields ("timestamp:1765700000\tfile:tallowmere-2.5.0.tar.gz\tversion:2.5.0").
// Fails unless it names exactly one of each.
struct SignedRelease {
  std::string file;
  std::string version;
};
Result<SignedRelease> signed_release(const MinisignSignature& sig);

// Checks that the (verified) trusted comment names the package file `file` and the
// release `version`, so that a signed package cannot be offered under another release's
// name or version.
Status check_signed_release(const MinisignSignature& sig, std::string_view file,
                            std::string_view version);

// Checks the signature of bytes in memory.
Status verify_minisign(const MinisignKey& key, const MinisignSignature& sig,
                       std::string_view bytes);

}  // namespace tallow::update
