// Signing release packages the way the update host does: minisign keys and detached
// signatures made with libsodium. A key pair is made fresh for each process; no private
// key is ever written down.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace standin {

struct SigningKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> public_key{};
  std::array<uint8_t, 64> secret_key{};
};

// A new random key pair with a random key id.
SigningKey generate_signing_key();

// The public key file: "untrusted comment: minisign public key {ID}\nRW...\n".
std::string public_key_file(const SigningKey& key);
// That file's text in base64: the form the application's deployment setting takes.
std::string public_key_setting(const SigningKey& key);

enum class SignatureForm {
  Prehashed,  // "ED": Ed25519 over the BLAKE2b-512 hash of the data
  Legacy,     // "Ed": Ed25519 over the data itself
};

struct SignOptions {
  SignatureForm form = SignatureForm::Prehashed;
  std::string trusted_comment = "timestamp:1765700000\tfile:package.tar.gz\thashed";
  // Names another key id in the signature (the signature itself is still by `key`).
  std::optional<std::array<uint8_t, 8>> key_id;
  // Signs another trusted comment than the one written down.
  std::optional<std::string> signed_comment;
};

// The trusted comment the update host signs with a release package: it names the file
// and the version ("timestamp:1765700000\tfile:{file}\tversion:{version}", then "\thashed"
// for the prehashed form, as minisign adds it).
std::string release_trusted_comment(const std::string& file, const std::string& version,
                                    SignatureForm form = SignatureForm::Prehashed);

// The .minisig text of `data`.
std::string sign_minisign(const SigningKey& key, std::string_view data,
                          const SignOptions& options = {});

std::string base64(std::string_view bytes);

// The stand-in's update signing key, made once per process (routes_updates.cpp).
const SigningKey& update_signing_key();

}  // namespace standin
