#pragma once

// TLS 1.3 with the room key as external pre-shared key (chat/roomkey.h), in user space: the
// settings both ends share (CTlsContext), one connection's record layer over memory buffers
// (CTlsEngine), and the handshake on a socket (CTlsHandshake). The engine never touches a socket
// itself, so that CSocket keeps its own non-blocking loop and frame decoder: ciphertext read from
// the kernel goes in, plaintext comes out into the decoder's buffer, and what Write is given
// comes out encrypted, ready for the write queue.

#include "chat/roomkey.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace CChat {

/// Any thread: the settings of every connection of one room: TLS 1.3 only,
/// TLS_AES_128_GCM_SHA256 only, the key under the identity CRoomKey::kIdentity with (EC)DHE
/// (psk_dhe_ke), no certificates (a client refuses any certificate, so a peer without the key
/// never completes a handshake), no session tickets, no session cache. Shared, never changed, by
/// the engines built from it.
class CTlsContext
{
public:
    enum class Role { Server, Client };

    /// Throws std::runtime_error if the library refuses the settings.
    CTlsContext(Role role, const CRoomKey &key);
    CTlsContext(const CTlsContext &) = delete;
    CTlsContext &operator=(const CTlsContext &) = delete;

    Role GetRole() const { return m_role; }
    const CRoomKey &Key() const { return m_key; }
    boost::asio::ssl::context &Native() { return m_context; }

private:
    const Role m_role;
    const CRoomKey m_key;
    boost::asio::ssl::context m_context;
};

/// One connection's TLS state over two memory buffers. Used by one thread at a time.
class CTlsEngine
{
public:
    enum class Step { Done, More, Failed };

    /// Throws std::runtime_error when out of memory.
    explicit CTlsEngine(const std::shared_ptr<CTlsContext> &context);
    CTlsEngine(const CTlsEngine &) = delete;
    CTlsEngine &operator=(const CTlsEngine &) = delete;
    ~CTlsEngine();

    /// Ciphertext read from the peer.
    void Feed(const char *data, std::size_t size);
    /// Ciphertext fed and not yet decrypted, or plaintext decrypted and not yet taken.
    std::size_t Buffered() const;

    /// Goes on with the handshake on what was fed; Failed sets error (and leaves the alert for
    /// the peer in the output).
    Step Handshake(boost::system::error_code &error);
    /// After a handshake that failed: what it means to the side that asked.
    CHandshakeFailure::Why FailureWhy() const { return m_why; }

    /// Plaintext into out, at most out.size() bytes; 0 when what was fed completes no record
    /// (feed more). A record that does not decrypt, or the peer's close, sets error.
    std::size_t Decrypt(boost::asio::mutable_buffer out, boost::system::error_code &error);
    /// size bytes of plaintext encrypted into the output, in records as large as TLS allows.
    void Encrypt(const char *data, std::size_t size, boost::system::error_code &error);
    /// The ciphertext waiting for the peer (records, handshake messages, alerts), taken out;
    /// nullptr when there is none.
    boost::shared_ptr<std::vector<char>> TakeOutput();

private:
    static int WriteOutput(BIO *bio, const char *data, std::size_t size, std::size_t *written);

    boost::system::error_code LastError(int result);

    std::shared_ptr<CTlsContext> m_context;
    // What the library writes for the peer goes straight into the buffer TakeOutput hands out:
    // no copy into a memory buffer and out again.
    boost::shared_ptr<std::vector<char>> m_output;
    std::size_t m_expected = 0; // the output Encrypt is about to write, to reserve for
    SSL *m_ssl = nullptr;
    // Owned by m_ssl.
    BIO *m_in = nullptr;
    BIO *m_out = nullptr;
    CHandshakeFailure::Why m_why = CHandshakeFailure::Why::NotTls;
};

/// The handshake of one connection on its socket, on the socket's I/O thread. It holds the
/// socket by reference: whoever starts it keeps the socket alive until done has been called,
/// which happens exactly once (closing the socket ends it with operation_aborted). Objects are
/// owned by boost::shared_ptr, held by their outstanding operations.
class CTlsHandshake : public boost::enable_shared_from_this<CTlsHandshake>
{
public:
    /// engine: the connection's engine once the handshake has succeeded (bytes the peer sent
    /// after it still in it), else nullptr with error and why.
    using CDone = std::function<void(std::unique_ptr<CTlsEngine> engine,
                                     const boost::system::error_code &error,
                                     CHandshakeFailure::Why why)>;

    CTlsHandshake(boost::asio::ip::tcp::socket &socket,
                  std::unique_ptr<CTlsEngine> engine,
                  std::chrono::steady_clock::duration limit,
                  CDone done);
    CTlsHandshake(const CTlsHandshake &) = delete;
    CTlsHandshake &operator=(const CTlsHandshake &) = delete;

    /// I/O thread of the socket: starts; the client side sends its first flight now.
    void Start();

private:
    void Go();
    void WaitRead();
    void OnReadable(boost::system::error_code error);
    void SendThenGoOn();
    bool Flush(boost::system::error_code &error);
    void OnWritable(const boost::system::error_code &error);
    void OnTimer(const boost::system::error_code &error);
    void Finish(const boost::system::error_code &error, CHandshakeFailure::Why why);

    boost::asio::ip::tcp::socket &m_socket;
    std::unique_ptr<CTlsEngine> m_engine;
    const std::chrono::steady_clock::duration m_limit;
    CDone m_done;
    boost::asio::steady_timer m_timer;
    // What the engine has for the peer and the socket has not taken yet.
    std::vector<char> m_pending;
    std::size_t m_pendingSent = 0;
    bool m_succeeded = false;
    bool m_timedOut = false;
    bool m_finished = false;
};

} // namespace CChat
