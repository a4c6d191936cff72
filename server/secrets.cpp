#include "server/secrets.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

#include "core/text.h"

namespace vornet::server {
namespace {

bool randomBytes(unsigned char* out, std::size_t count) {
    if (systemRandomBytes(out, count)) return true;
    return RAND_bytes(out, static_cast<int>(count)) == 1;
}

std::string hex(const unsigned char* bytes, std::size_t count) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 15]);
    }
    return out;
}

}  // namespace

std::optional<std::string> newInviteCode() {
    std::string code;
    const auto n = static_cast<unsigned>(kInviteAlphabet.size());
    // Bytes at or above the largest multiple of the alphabet's size are skipped, so every
    // character is equally likely.
    const unsigned limit = 256 - 256 % n;
    while (code.size() < 14) {
        unsigned char buffer[32];
        if (!randomBytes(buffer, sizeof buffer)) return std::nullopt;
        for (unsigned char b : buffer) {
            if (code.size() == 14) break;
            if (b >= limit) continue;
            if (code.size() == 4 || code.size() == 9) code.push_back('-');
            code.push_back(kInviteAlphabet[b % n]);
        }
    }
    return code;
}

std::optional<std::string> newToken() {
    unsigned char bytes[32];
    if (!randomBytes(bytes, sizeof bytes)) return std::nullopt;
    std::string text = base64Encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
    std::string out;
    for (char c : text) {
        if (c == '=') break;
        out.push_back(c == '+' ? '-' : c == '/' ? '_' : c);
    }
    return out;
}

std::optional<std::string> randomHexText(std::size_t byteCount) {
    std::vector<unsigned char> bytes(byteCount);
    if (!randomBytes(bytes.data(), bytes.size())) return std::nullopt;
    return hex(bytes.data(), bytes.size());
}

std::string sha256Hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    return hex(digest, length);
}

}  // namespace vornet::server
