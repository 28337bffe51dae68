// SHA-256 digests computed piece by piece, for checking downloads while they stream.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace sys {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view data);
  // The digest of everything given so far, in lower-case hex; ends the computation.
  std::string HexDigest();

 private:
  struct state;
  std::unique_ptr<state> s_;
};

}  // namespace sys
