/*
 * Produces random identifiers. randomHex fills a buffer from OpenSSL's RAND_bytes and hex-encodes
 * it high nibble first, so 3 bytes give 6 characters. A failed draw ends the process through
 * fatal.
 */
#include "base/ids.h"

#include <openssl/rand.h>

#include <vector>

#include "base/log.h"

namespace morvane::base {

std::string hexEncode(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string randomHex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
    fatal("random source failed");
  }
  return hexEncode(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
}

}  // namespace morvane::base
