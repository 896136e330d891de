#include "chat/tls.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/make_shared.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/tls1.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

namespace CChat {

namespace {

// The ex_data slot of an SSL_CTX that points back to its CTlsContext (the app data slot is
// Asio's own).
int ContextIndex()
{
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

const CTlsContext &ContextOf(SSL *ssl)
{
    return *static_cast<const CTlsContext *>(
        SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ContextIndex()));
}

// The room key as a TLS 1.3 session to resume: what an external PSK is to the library.
SSL_SESSION *KeySession(SSL *ssl)
{
    static constexpr std::array<unsigned char, 2> kAes128GcmSha256 = {0x13, 0x01};
    const SSL_CIPHER *cipher = SSL_CIPHER_find(ssl, kAes128GcmSha256.data());
    if (!cipher)
        return nullptr;
    SSL_SESSION *session = SSL_SESSION_new();
    const auto &key = ContextOf(ssl).Key().Bytes();
    if (!session || !SSL_SESSION_set1_master_key(session, key.data(), key.size()) ||
        !SSL_SESSION_set_cipher(session, cipher) ||
        !SSL_SESSION_set_protocol_version(session, TLS1_3_VERSION)) {
        SSL_SESSION_free(session);
        return nullptr;
    }
    return session;
}

bool IsOurIdentity(const unsigned char *identity, std::size_t size)
{
    return size == CRoomKey::kIdentity.size() &&
           std::memcmp(identity, CRoomKey::kIdentity.data(), size) == 0;
}

// Server: the key for the identity the client names; any other identity finds none, and the
// handshake, which has no certificate to fall back on, fails.
int FindSession(SSL *ssl, const unsigned char *identity, std::size_t size, SSL_SESSION **session)
{
    *session = IsOurIdentity(identity, size) ? KeySession(ssl) : nullptr;
    return 1;
}

// Client: the key and its identity. Called again after a retry request with the digest the
// server chose; ours is SHA-256, and another one (impossible with our one suite) offers none.
int UseSession(SSL *ssl,
               const EVP_MD *digest,
               const unsigned char **identity,
               std::size_t *size,
               SSL_SESSION **session)
{
    SSL_SESSION *key = KeySession(ssl);
    if (key && digest && SSL_CIPHER_get_handshake_digest(SSL_SESSION_get0_cipher(key)) != digest) {
        SSL_SESSION_free(key);
        key = nullptr;
    }
    *session = key;
    *identity = reinterpret_cast<const unsigned char *>(CRoomKey::kIdentity.data());
    *size = CRoomKey::kIdentity.size();
    return 1;
}

// Client: a certificate means the server does not know the key; none is ever accepted.
int RefuseCertificate(int, X509_STORE_CTX *)
{
    return 0;
}

boost::system::error_code SslError(unsigned long code)
{
    return {static_cast<int>(code), boost::asio::error::get_ssl_category()};
}

// What a handshake's first failure means: the peer's alert, or our refusal of its
// certificate, says it speaks TLS without our key; anything else (records that are not TLS,
// a close before any) says it does not speak TLS.
CHandshakeFailure::Why WhyOf(unsigned long code)
{
    if (code == 0 || ERR_GET_LIB(code) != ERR_LIB_SSL)
        return CHandshakeFailure::Why::NotTls;
    const int reason = ERR_GET_REASON(code);
    if (reason >= SSL_AD_REASON_OFFSET || reason == SSL_R_CERTIFICATE_VERIFY_FAILED ||
        reason == SSL_R_BINDER_DOES_NOT_VERIFY)
        return CHandshakeFailure::Why::WrongPassphrase;
    return CHandshakeFailure::Why::NotTls;
}

long OutputControl(BIO *, int command, long, void *)
{
    // The library flushes after each flight; nothing waits here to be flushed.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

bool WouldBlock(const boost::system::error_code &error)
{
    return error == boost::asio::error::would_block || error == boost::asio::error::try_again;
}

} // namespace

CTlsContext::CTlsContext(Role role, const CRoomKey &key)
    : m_role(role)
    , m_key(key)
    , m_context(role == Role::Server ? boost::asio::ssl::context::tls_server
                                     : boost::asio::ssl::context::tls_client)
{
    SSL_CTX *native = m_context.native_handle();
    if (!SSL_CTX_set_ex_data(native, ContextIndex(), this) ||
        !SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION) ||
        !SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) ||
        !SSL_CTX_set_ciphersuites(native, "TLS_AES_128_GCM_SHA256") ||
        !SSL_CTX_set_num_tickets(native, 0))
        throw std::runtime_error("cannot set up TLS");
    SSL_CTX_set_options(native, SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
    // Records are written whole into memory; a write may move the buffer it was retried with.
    // The library's record buffers stay with the connection (about 8 KiB more per connection
    // than releasing them when idle, which cost a fifth of the fan-out's throughput).
    SSL_CTX_set_mode(native, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (role == Role::Server) {
        SSL_CTX_set_psk_find_session_callback(native, FindSession);
    } else {
        SSL_CTX_set_psk_use_session_callback(native, UseSession);
        SSL_CTX_set_verify(native, SSL_VERIFY_PEER, RefuseCertificate);
    }
}

CTlsEngine::CTlsEngine(const std::shared_ptr<CTlsContext> &context)
    : m_context(context)
    , m_ssl(SSL_new(context->Native().native_handle()))
{
    if (!m_ssl)
        throw std::runtime_error("cannot set up TLS");
    static BIO_METHOD *const output = [] {
        BIO_METHOD *method =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "palaver output");
        if (method) {
            BIO_meth_set_write_ex(method, &CTlsEngine::WriteOutput);
            BIO_meth_set_ctrl(method, OutputControl);
        }
        return method;
    }();
    m_in = BIO_new(BIO_s_mem());
    m_out = output ? BIO_new(output) : nullptr;
    if (m_out) {
        BIO_set_data(m_out, this);
        BIO_set_init(m_out, 1);
    }
    if (!m_in || !m_out) {
        BIO_free(m_in);
        BIO_free(m_out);
        SSL_free(m_ssl);
        throw std::runtime_error("cannot set up TLS");
    }
    // An empty memory buffer reads as "try again", not as the end of the stream.
    BIO_set_mem_eof_return(m_in, -1);
    SSL_set_bio(m_ssl, m_in, m_out);
    if (context->GetRole() == CTlsContext::Role::Server)
        SSL_set_accept_state(m_ssl);
    else
        SSL_set_connect_state(m_ssl);
}

CTlsEngine::~CTlsEngine()
{
    SSL_free(m_ssl);
}

void CTlsEngine::Feed(const char *data, std::size_t size)
{
    if (size > 0)
        BIO_write(m_in, data, static_cast<int>(size));
}

std::size_t CTlsEngine::Buffered() const
{
    return BIO_ctrl_pending(m_in) + static_cast<std::size_t>(SSL_pending(m_ssl));
}

boost::system::error_code CTlsEngine::LastError(int result)
{
    const int kind = SSL_get_error(m_ssl, result);
    if (kind == SSL_ERROR_ZERO_RETURN) {
        ERR_clear_error();
        return boost::asio::error::eof;
    }
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return boost::asio::ssl::error::stream_truncated;
    return SslError(code);
}

CTlsEngine::Step CTlsEngine::Handshake(boost::system::error_code &error)
{
    ERR_clear_error();
    const int result = SSL_do_handshake(m_ssl);
    if (result == 1) {
        // Only the room key may have made it: a handshake without it has no certificate
        // either way, but say so rather than trust that.
        if (!SSL_session_reused(m_ssl)) {
            error = SslError(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_BINDER_DOES_NOT_VERIFY));
            m_why = CHandshakeFailure::Why::WrongPassphrase;
            return Step::Failed;
        }
        return Step::Done;
    }
    const int kind = SSL_get_error(m_ssl, result);
    if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE)
        return Step::More;
    const unsigned long code = ERR_peek_error();
    m_why = WhyOf(code);
    error = LastError(result);
    return Step::Failed;
}

std::size_t CTlsEngine::Decrypt(boost::asio::mutable_buffer out, boost::system::error_code &error)
{
    std::size_t got = 0;
    ERR_clear_error();
    if (SSL_read_ex(m_ssl, out.data(), out.size(), &got) == 1)
        return got;
    const int kind = SSL_get_error(m_ssl, 0);
    if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE)
        return 0;
    error = LastError(0);
    return 0;
}

int CTlsEngine::WriteOutput(BIO *bio, const char *data, std::size_t size, std::size_t *written)
{
    auto &engine = *static_cast<CTlsEngine *>(BIO_get_data(bio));
    if (!engine.m_output) {
        engine.m_output = boost::make_shared<std::vector<char>>();
        engine.m_output->reserve(std::max(engine.m_expected, size));
    }
    engine.m_output->insert(engine.m_output->end(), data, data + size);
    *written = size;
    return 1;
}

void CTlsEngine::Encrypt(const char *data, std::size_t size, boost::system::error_code &error)
{
    // Each record adds its header, its type and its tag: 22 bytes for every 16 KiB.
    constexpr std::size_t kRecord = 16 * 1024;
    constexpr std::size_t kOverhead = 5 + 1 + 16;
    m_expected = size + (size / kRecord + 1) * kOverhead;
    std::size_t written = 0;
    ERR_clear_error();
    // Into memory, which always has room: the whole buffer goes at once.
    if (size > 0 && SSL_write_ex(m_ssl, data, size, &written) != 1)
        error = LastError(0);
}

boost::shared_ptr<std::vector<char>> CTlsEngine::TakeOutput()
{
    m_expected = 0;
    return std::move(m_output);
}

CTlsHandshake::CTlsHandshake(boost::asio::ip::tcp::socket &socket,
                             std::unique_ptr<CTlsEngine> engine,
                             std::chrono::steady_clock::duration limit,
                             CDone done)
    : m_socket(socket)
    , m_engine(std::move(engine))
    , m_limit(limit)
    , m_done(std::move(done))
    , m_timer(socket.get_executor())
{
}

void CTlsHandshake::Start()
{
    boost::system::error_code error;
    m_socket.non_blocking(true, error);
    if (error)
        return Finish(error, CHandshakeFailure::Why::NotTls);
    m_timer.expires_after(m_limit);
    m_timer.async_wait(
        [self = shared_from_this()](const boost::system::error_code &e) { self->OnTimer(e); });
    Go();
}

// One step of the handshake on what has arrived, then out with what it has for the peer.
void CTlsHandshake::Go()
{
    boost::system::error_code error;
    const CTlsEngine::Step step = m_engine->Handshake(error);
    if (auto output = m_engine->TakeOutput())
        m_pending.insert(m_pending.end(), output->begin(), output->end());
    if (step == CTlsEngine::Step::Failed) {
        // The alert, if the socket takes it at once: the peer learns why.
        boost::system::error_code ignored;
        Flush(ignored);
        return Finish(error, m_engine->FailureWhy());
    }
    m_succeeded = step == CTlsEngine::Step::Done;
    SendThenGoOn();
}

// What the engine wrote goes out (waiting for room as long as it takes); then the handshake ends
// if it is done, or reads on.
void CTlsHandshake::SendThenGoOn()
{
    boost::system::error_code writeError;
    if (!Flush(writeError)) {
        if (writeError)
            return Finish(writeError, CHandshakeFailure::Why::NotTls);
        m_socket.async_wait(boost::asio::ip::tcp::socket::wait_write,
                            [self = shared_from_this()](const boost::system::error_code &e) {
                                self->OnWritable(e);
                            });
        return;
    }
    if (m_succeeded)
        return Finish({}, CHandshakeFailure::Why::NotTls);
    WaitRead();
}

// True once everything pending has gone; false with error clear when the socket is full.
bool CTlsHandshake::Flush(boost::system::error_code &error)
{
    while (m_pendingSent < m_pending.size()) {
        const std::size_t sent = m_socket.write_some(
            boost::asio::buffer(m_pending.data() + m_pendingSent, m_pending.size() - m_pendingSent),
            error);
        if (WouldBlock(error)) {
            error.clear();
            return false;
        }
        if (error)
            return false;
        m_pendingSent += sent;
    }
    m_pending.clear();
    m_pendingSent = 0;
    return true;
}

void CTlsHandshake::OnWritable(const boost::system::error_code &error)
{
    if (m_finished)
        return;
    if (error)
        return Finish(m_timedOut ? boost::asio::error::timed_out : error,
                      m_timedOut ? CHandshakeFailure::Why::TimedOut
                                 : CHandshakeFailure::Why::NotTls);
    SendThenGoOn();
}

void CTlsHandshake::WaitRead()
{
    m_socket.async_wait(boost::asio::ip::tcp::socket::wait_read,
                        [self = shared_from_this()](const boost::system::error_code &error) {
                            self->OnReadable(error);
                        });
}

void CTlsHandshake::OnReadable(boost::system::error_code error)
{
    if (m_finished)
        return;
    if (!error && !m_socket.is_open())
        error = boost::asio::error::operation_aborted;
    if (error) {
        if (m_timedOut)
            return Finish(boost::asio::error::timed_out, CHandshakeFailure::Why::TimedOut);
        return Finish(error, CHandshakeFailure::Why::NotTls);
    }
    // Handshake messages are small: one record of the largest size, and whatever follows it.
    std::array<char, 16 * 1024 + 512> buffer;
    const std::size_t got = m_socket.read_some(boost::asio::buffer(buffer), error);
    if (WouldBlock(error))
        return WaitRead();
    if (error)
        return Finish(error, CHandshakeFailure::Why::NotTls); // closed before it was done
    m_engine->Feed(buffer.data(), got);
    Go();
}

void CTlsHandshake::OnTimer(const boost::system::error_code &error)
{
    if (error || m_finished)
        return;
    m_timedOut = true;
    Finish(boost::asio::error::timed_out, CHandshakeFailure::Why::TimedOut);
}

void CTlsHandshake::Finish(const boost::system::error_code &error, CHandshakeFailure::Why why)
{
    if (m_finished)
        return;
    m_finished = true;
    m_timer.cancel();
    // The waits still outstanding end with nothing to do; the owner may close the socket now.
    boost::system::error_code ignored;
    if (error)
        m_socket.cancel(ignored);
    auto done = std::move(m_done);
    m_done = nullptr;
    if (error)
        done(nullptr, error, why);
    else
        done(std::move(m_engine), {}, why);
}

} // namespace CChat
