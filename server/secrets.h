// The aggregator's secrets: bearer tokens (kept only as SHA-256 hashes), invite codes and
// identifiers, all from a cryptographic generator.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vornet::server {

// The characters of invite codes: digits and capital letters without 0/O, 1/I/L and U/V,
// which people mix up when reading a code aloud or from paper.
inline constexpr std::string_view kInviteAlphabet = "23456789ABCDEFGHJKMNPQRSTWXYZ";

// A code of three groups of four characters, "ABCD-EFGH-JKMN"; nothing when the system
// generator fails.
std::optional<std::string> newInviteCode();
// 32 random bytes as unpadded base64url text; nothing when the generator fails.
std::optional<std::string> newToken();
// Lowercase hexadecimal of `byteCount` random bytes; nothing when the generator fails.
std::optional<std::string> randomHexText(std::size_t byteCount);
// Lowercase hexadecimal SHA-256 of `text`.
std::string sha256Hex(std::string_view text);

}  // namespace vornet::server
