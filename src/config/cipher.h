// The stored-password cipher: a key derived from the session secret with
// scrypt, AES-256-GCM, and the stored text "nonce:tag:ciphertext" in hex.
// Stored passwords and other installations depend on every constant here.
#pragma once

#include "platform/result.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmar::config {

using Key = std::array<uint8_t, 32>;

inline constexpr std::string_view kKeySalt = "quire-harbor-glint";

Result<Key> deriveKey(std::string_view secret);

// A fresh random 12-byte nonce each call.
Result<std::string> encryptPassword(const Key& key, std::string_view password);

// Any nonce length the first field decodes to is accepted, as long as it is
// not empty.
Result<std::string> decryptPassword(const Key& key, std::string_view stored);

}  // namespace quillmar::config
