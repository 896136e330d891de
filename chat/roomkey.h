#pragma once
// The key of a room with a passphrase: both ends derive it from the passphrase alone, so that
// any tool that knows the passphrase joins the room. The connection then speaks TLS 1.3 with
// this key as its external pre-shared key (identity kIdentity, suite TLS_AES_128_GCM_SHA256).

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace CChat {

class CRoomKey
{
public:
    static constexpr std::size_t kBytes = 32;
    /// The PSK identity both ends name.
    static constexpr std::string_view kIdentity = "palaver";
    /// The scrypt salt of every room key.
    static constexpr std::string_view kSalt = "palaver room key v1";

    /// Any thread: scrypt(passphrase as UTF-8, kSalt, N = 2^15, r = 8, p = 1). Takes about a
    /// tenth of a second and 32 MiB, so it is done once per room, not per connection. Throws
    /// std::runtime_error if the library cannot (out of memory).
    static CRoomKey Derive(std::string_view passphrase);

    CRoomKey(const CRoomKey &other) = default;
    CRoomKey &operator=(const CRoomKey &other) = default;
    /// Wipes the key.
    ~CRoomKey();

    const std::array<unsigned char, kBytes> &Bytes() const { return m_bytes; }
    /// The key as lower-case hex, as `openssl s_client -psk` takes it.
    std::string Hex() const;

private:
    CRoomKey() = default;
    std::array<unsigned char, kBytes> m_bytes{};
};

/// What ends a connection whose TLS handshake failed, as the client's OnException gets it.
class CHandshakeFailure : public std::runtime_error
{
public:
    enum class Why {
        WrongPassphrase, ///< the peer speaks TLS with another key
        NotTls,          ///< the peer speaks no TLS (a room without a passphrase)
        TimedOut,        ///< the handshake had not finished in time
    };
    CHandshakeFailure(Why why, const std::string &what)
        : std::runtime_error(what)
        , m_why(why)
    {
    }
    Why why() const { return m_why; }

private:
    Why m_why;
};

} // namespace CChat
