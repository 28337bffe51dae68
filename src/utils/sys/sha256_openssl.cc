// SHA-256 on OpenSSL's EVP digests.
#include <openssl/evp.h>

#include "utils/sys/sha256.h"

namespace sys {

// Wraps one OpenSSL digest context, created and set to SHA-256 by the constructor and freed by the
// destructor; Update feeds it, and HexDigest finalizes it once and spells the digest in hex.
struct Sha256::state {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : s_(std::make_unique<state>()) {
  s_->ctx = EVP_MD_CTX_new();
  if (s_->ctx) EVP_DigestInit_ex(s_->ctx, EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(s_->ctx); }

void Sha256::Update(std::string_view data) {
  if (s_->ctx) EVP_DigestUpdate(s_->ctx, data.data(), data.size());
}

std::string Sha256::HexDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Without a context, or when finalizing fails, the digest is the empty string.
  if (!s_->ctx || EVP_DigestFinal_ex(s_->ctx, md, &len) != 1) return "";
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High nibble first: byte 0xa3 gives "a", then "3".
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

}  // namespace sys
