/*
 * Reads, validates and writes the administrator account file, and derives and compares password
 * keys. readAccount loads the whole file with readWholeFile and parses it without exceptions. It
 * pulls each field through readKey, then checks the user name, the iteration count and both hex
 * fields through decodeKey, in that order, so a wrong count is reported before a bad salt.
 * writeAccount hands the fields to AtomicJSON, and deriveKey decodes the salt the same way before
 * running PBKDF2.
 */
#include "auth/account.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "auth/atomic_json.h"
#include "base/fd.h"
#include "base/ids.h"

namespace morvane::auth {

namespace {

// Value of one hexadecimal digit in either case, or -1 for any other character, such as 'z'.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads key into out when the object has it with the value's type; an
// absent key leaves out as it was.
template <class T>
bool readKey(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
  } else {
    if (!it->is_number_integer()) return false;
    auto v = it->get<int64_t>();
    // Checked before conversion so that a value too large for an int field, such as 3000000000, is
    // refused instead of being narrowed.
    if (!std::in_range<T>(v)) return false;
  }
  out = it->get<T>();
  return true;
}

Result<std::string> readWholeFile(const std::string& path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return failErrno("open " + path, errno);
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A read interrupted by a signal is retried. Zero bytes marks the end, so an empty file yields
    // an empty string, which then fails to parse.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failErrno("read " + path, errno);
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

std::optional<Key> decodeKey(std::string_view hex) {
  Key key{};
  // For example, a 66-character string fails here before any digit is read.
  if (hex.size() != key.size() * 2) return std::nullopt;
  for (size_t i = 0; i < key.size(); ++i) {
    int hi = hexDigit(hex[2 * i]), lo = hexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For example, "0f" gives 0 * 16 + 15 = 15.
    key[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return key;
}

std::string encodeKey(const Key& key) {
  return base::hexEncode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

Result<std::optional<Account>> readAccount(const std::string& path) {
  auto text = readWholeFile(path);
  if (!text) {
    // A missing file is not an error: it gives no account, meaning setup is required.
    if (text.error().is(ErrorKind::NotFound)) return std::optional<Account>();
    return fail(text.error());
  }

  const Error invalidFile("invalid administrator file; restore its backup", ErrorKind::Invalid);
  // With exceptions off, malformed text yields a discarded value, which is not an object and so is
  // refused below.
  auto j = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return fail(invalidFile);
  Account a;
  if (!readKey(j, "username", a.Username) || !readKey(j, "salt", a.Salt) || !readKey(j, "hash", a.Hash) ||
      !readKey(j, "iterations", a.Iterations)) {
    return fail(invalidFile);
  }
  // A missing iterations key leaves 0 and a missing username leaves it empty, so both land here; a
  // missing salt is caught only by the next check.
  if (a.Username.empty() || a.Iterations != kIterations) return fail(invalidFile);
  if (!decodeKey(a.Salt) || !decodeKey(a.Hash)) {
    return fail("invalid administrator credential", ErrorKind::Invalid);
  }
  return a;
}

morvane::Status writeAccount(const std::string& path, const Account& account) {
  // ordered_json keeps the keys in this order in the written file.
  return AtomicJSON(path, nlohmann::ordered_json{{"username", account.Username},
                                                 {"salt", account.Salt},
                                                 {"hash", account.Hash},
                                                 {"iterations", account.Iterations}});
}

Result<Key> deriveKey(std::string_view password, std::string_view saltHex) {
  auto salt = decodeKey(saltHex);
  if (!salt) return fail("invalid administrator credential", ErrorKind::Invalid);
  Key out{};
  // OpenSSL returns 1 on success; the output fills the whole 32-byte Key.
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt->data(),
                        static_cast<int>(salt->size()), kIterations, EVP_sha256(), static_cast<int>(out.size()),
                        out.data()) != 1) {
    return fail("password derivation failed");
  }
  return out;
}

// Both arguments are 32-byte arrays, so the length of a serves for both.
bool sameKey(const Key& a, const Key& b) { return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

}  // namespace morvane::auth
