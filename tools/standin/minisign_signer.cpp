/*
 * Makes Ed25519 keys with libsodium and writes public keys and detached signatures as minisign
 * text. A SigningKey from generate_signing_key feeds the rest: public_key_file puts its tag, id
 * and key into base64, and public_key_setting encodes that whole text once more. sign_minisign
 * signs twice, first the data or its hash, then that signature joined with the trusted comment.
 * The only state is the key the caller passes in.
 */
#include "standin/minisign_signer.h"

#include <sodium.h>

#include <cstring>
#include <stdexcept>

namespace standin {

namespace {

void init() {
  // sodium_init gives 1 when it has already run, so calling init repeatedly is fine; only a
  // negative result is a failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to start");
}

std::string id_hex(const std::array<uint8_t, 8>& id) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Goes from the last byte to the first: an id stored as 01 02 ... 08 prints as 0807...01. The
  // base64 data keeps the stored order.
  for (size_t i = id.size(); i-- > 0;) {
    out += hex[id[i] >> 4];
    out += hex[id[i] & 15];
  }
  return out;
}

}  // namespace

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts a terminating NUL: 3 bytes need 5 characters, cut here to 4.
  out.resize(std::strlen(out.c_str()));
  return out;
}

SigningKey generate_signing_key() {
  init();
  SigningKey k;
  crypto_sign_keypair(k.public_key.data(), k.secret_key.data());
  randombytes_buf(k.key_id.data(), k.key_id.size());
  return k;
}

std::string public_key_file(const SigningKey& key) {
  std::string raw = "Ed";
  raw.append(reinterpret_cast<const char*>(key.key_id.data()), key.key_id.size());
  raw.append(reinterpret_cast<const char*>(key.public_key.data()), key.public_key.size());
  return "untrusted comment: minisign public key " + id_hex(key.key_id) + "\n" + base64(raw) + "\n";
}

std::string public_key_setting(const SigningKey& key) {
  return base64(public_key_file(key));
}

std::string release_trusted_comment(const std::string& file, const std::string& version,
                                    SignatureForm form) {
  return "timestamp:1765700000\tfile:" + file + "\tversion:" + version +
         (form == SignatureForm::Prehashed ? "\thashed" : "");
}

std::string sign_minisign(const SigningKey& key, std::string_view data,
                          const SignOptions& options) {
  init();
  bool legacy = options.form == SignatureForm::Legacy;
  unsigned char hash[crypto_generichash_BYTES_MAX];
  const unsigned char* message = reinterpret_cast<const unsigned char*>(data.data());
  size_t len = data.size();
  if (!legacy) {
    crypto_generichash(hash, sizeof hash, message, len, nullptr, 0);
    // message now points into hash, so hash must stay declared outside this block.
    message = hash;
    len = sizeof hash;
  }
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, message, len, key.secret_key.data());

  std::string raw = legacy ? "Ed" : "ED";
  const auto& id = options.key_id ? *options.key_id : key.key_id;
  raw.append(reinterpret_cast<const char*>(id.data()), id.size());
  raw.append(reinterpret_cast<const char*>(sig), sizeof sig);

  // With signed_comment set, the second signature covers a text other than the one written out, so
  // checking it against the written comment fails.
  std::string signed_comment = options.signed_comment.value_or(options.trusted_comment);
  std::string global(reinterpret_cast<const char*>(sig), sizeof sig);
  global += signed_comment;
  unsigned char global_sig[crypto_sign_BYTES];
  crypto_sign_detached(global_sig, nullptr, reinterpret_cast<const unsigned char*>(global.data()),
                       global.size(), key.secret_key.data());

  return "untrusted comment: signature from the stand-in's key\n" + base64(raw) +
         "\ntrusted comment: " + options.trusted_comment + "\n" +
         base64(std::string_view(reinterpret_cast<const char*>(global_sig), sizeof global_sig)) +
         "\n";
}

}  // namespace standin
