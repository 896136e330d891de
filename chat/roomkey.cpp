#include "chat/roomkey.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdint>
#include <stdexcept>

namespace CChat {

CRoomKey CRoomKey::Derive(std::string_view passphrase)
{
    constexpr std::uint64_t kN = 1U << 15;
    constexpr std::uint64_t kR = 8;
    constexpr std::uint64_t kP = 1;
    // 128 * N * r bytes is what the work takes; the library's default bound is exactly that
    // and refuses it, so allow twice.
    constexpr std::uint64_t kMaxMemory = 2 * 128 * kN * kR;
    CRoomKey key;
    if (EVP_PBE_scrypt(passphrase.data(), passphrase.size(),
                       reinterpret_cast<const unsigned char *>(kSalt.data()), kSalt.size(), kN, kR,
                       kP, kMaxMemory, key.m_bytes.data(), key.m_bytes.size()) != 1)
        throw std::runtime_error("cannot derive the room key");
    return key;
}

CRoomKey::~CRoomKey()
{
    OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
}

std::string CRoomKey::Hex() const
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * kBytes);
    for (unsigned char byte : m_bytes) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0xf];
    }
    return hex;
}

} // namespace CChat
