// The administrator account: its file (read at Open, written through
// AtomicJSON at setup and password change) and the password derivation,
// PBKDF2-HMAC-SHA-256 with 600000 iterations. Thread-compatible plain values
// and functions; called by the gate.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace morvane::auth {

inline constexpr int kIterations = 600000;

// A derived key, and the size of salts and digests alike.
using Key = std::array<unsigned char, 32>;

struct Account {
  std::string Username;  // empty: no administrator yet
  std::string Salt;      // 32 bytes as lower-case hexadecimal
  std::string Hash;      // the derived key as lower-case hexadecimal
  int Iterations = 0;
};

// The account in the file at path; nothing when the file does not exist. A
// read error is passed on; a file that is not an account with a user name and
// exactly 600000 iterations is "invalid administrator file; restore its
// backup"; a salt or hash that is not 32 bytes of hexadecimal is "invalid
// administrator credential".
Result<std::optional<Account>> readAccount(const std::string& path);

// Writes the account with two-space indentation, atomically.
morvane::Status writeAccount(const std::string& path, const Account& account);

// PBKDF2-HMAC-SHA-256 of the password's bytes with the hex-decoded salt,
// 600000 iterations, 32 bytes out. Takes tenths of a second; never call it
// holding a lock.
Result<Key> deriveKey(std::string_view password, std::string_view saltHex);

// Compares in constant time.
bool sameKey(const Key& a, const Key& b);

// Exactly 64 hexadecimal characters (either case) decoded; nothing otherwise.
std::optional<Key> decodeKey(std::string_view hex);
// 64 lower-case hexadecimal characters.
std::string encodeKey(const Key& key);

}  // namespace morvane::auth
