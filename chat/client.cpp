#include "chat/client.h"

#include "chat/tls.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>
#include <boost/weak_ptr.hpp>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace CChat {

namespace {

using boost::asio::ip::tcp;

// The client whose I/O thread this is, so that Close from a callback can tell.
thread_local const CClient *t_ioThreadOf = nullptr;

} // namespace

// The way back from a lookup thread to the client's I/O service. The lookup keeps the
// service running until it has delivered its result; once abandoned, it never touches
// the service again, however long the system's lookup still takes. Any thread.
class CClient::CLookup
{
public:
    explicit CLookup(boost::asio::io_context &ioContext)
        : m_target(&ioContext)
        , m_work(ioContext.get_executor())
    {
    }

    // Lookup thread: posts handler to the I/O service unless abandoned; once only.
    template<class Handler> void Deliver(Handler handler)
    {
        std::lock_guard lock(m_mutex);
        if (m_target)
            boost::asio::post(*m_target, std::move(handler));
        m_target = nullptr;
        m_work.reset();
    }

    // I/O thread, or the owner's thread once the I/O thread has ended.
    void Abandon()
    {
        std::lock_guard lock(m_mutex);
        m_target = nullptr;
        m_work.reset();
    }

private:
    std::mutex m_mutex;
    boost::asio::io_context *m_target;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
};

// The connection of one Connect: looks the host up, tries its addresses in turn and
// then carries the frames. Forwards its callbacks to the client until Close detaches
// it; work of an old connection still queued when the next run starts then reaches
// nobody. Built on the user-interface thread, used on the I/O thread.
class CClient::CInner : public CSocket
{
public:
    explicit CInner(CClient &client)
        : CSocket(client.m_ioContext, client.m_limits)
        , m_client(&client)
        , m_timeout(client.m_connectTimeout)
        , m_graceEnd(std::chrono::steady_clock::now() + kCloseGrace)
        , m_handshakeTime(m_timeout.count() > 0
                              ? std::min(m_timeout, client.m_limits.m_handshakeTime)
                              : client.m_limits.m_handshakeTime)
        , m_tlsContext(client.m_roomKey ? std::make_shared<CTlsContext>(CTlsContext::Role::Client,
                                                                        *client.m_roomKey)
                                        : nullptr)
        , m_attemptTimer(client.m_ioContext)
        , m_closeTimer(client.m_ioContext)
    {
    }

    bool Attached() const { return m_client != nullptr; }

    // Owner's thread, after the I/O thread has been joined.
    void Detach()
    {
        if (m_lookup)
            m_lookup->Abandon();
        m_client = nullptr;
    }

    void Start(const std::string &host, const std::string &port);
    void Queue(boost::shared_ptr<std::vector<char>> frame);
    void RequestClose();

    // I/O thread: reads held back; the run goes on meanwhile although nothing is outstanding.
    void Pause()
    {
        PauseRead();
        if (!m_held)
            m_held.emplace(boost::asio::make_work_guard(m_socket.get_executor()));
    }
    void Resume()
    {
        ResumeRead();
        m_held.reset();
    }

private:
    enum class EState { Idle, Resolving, Connecting, Handshaking, Connected, Ended };

    boost::shared_ptr<CInner> Self()
    {
        return boost::static_pointer_cast<CInner>(shared_from_this());
    }

    static void Lookup(const boost::shared_ptr<CLookup> &lookup,
                       const boost::weak_ptr<CInner> &inner,
                       const std::string &host,
                       const std::string &port);
    void OnResolved(const tcp::resolver::results_type &endpoints,
                    const std::exception_ptr &failure);
    bool OnAttempt(const tcp::endpoint &endpoint);
    void OnAttemptTimer(unsigned attempt, const boost::system::error_code &error);
    void OnConnected(const boost::system::error_code &error);
    void StartHandshake();
    void OnHandshake(std::unique_ptr<CTlsEngine> engine, CHandshakeFailure::Why why);
    void GoLive();
    void Abort();
    [[noreturn]] void End(const std::exception_ptr &failure);

    void OnReceive(const std::vector<char> &payload) override
    {
        if (m_client)
            m_client->OnReceive(payload);
    }

    void OnError(const boost::system::error_code &error) override
    {
        if (m_client)
            m_client->OnError(error);
    }

    CClient *m_client;
    const std::chrono::milliseconds m_timeout;
    // Close lets the attempt go on until then.
    const std::chrono::steady_clock::time_point m_graceEnd;
    // In a room with a key: how long the handshake may take, and the settings it takes.
    const std::chrono::milliseconds m_handshakeTime;
    const std::shared_ptr<CTlsContext> m_tlsContext;
    EState m_state = EState::Idle;
    bool m_closing = false;
    boost::shared_ptr<CLookup> m_lookup;
    // Numbers the attempts, so that a late timer of an earlier one is ignored.
    unsigned m_attempt = 0;
    // What ended the latest attempt, when the range connect cannot tell: its timer, or a
    // socket that could not be opened for its address.
    bool m_timedOut = false;
    std::exception_ptr m_openFailure;
    boost::asio::steady_timer m_attemptTimer;
    boost::asio::steady_timer m_closeTimer;
    // Keeps the run going while reads are paused.
    std::optional<boost::asio::executor_work_guard<boost::asio::any_io_executor>> m_held;
    // Sent before the connection was up, in order.
    std::vector<boost::shared_ptr<std::vector<char>>> m_unsent;
};

// I/O thread: the lookup runs on a thread of its own, detached, with an I/O service of
// its own. Asio's own asynchronous lookup would not do: its lookup thread belongs to the
// client's I/O service, which joins it when it is destroyed, and its outstanding lookup
// keeps the service's run going, however the lookup is cancelled, until the system's
// lookup returns.
void CClient::CInner::Start(const std::string &host, const std::string &port)
{
    if (!Attached() || m_state != EState::Idle)
        return; // left over from a Connect whose thread never started
    m_state = EState::Resolving;
    m_lookup = boost::make_shared<CLookup>(m_client->m_ioContext);
    std::thread(&CInner::Lookup, m_lookup, boost::weak_ptr<CInner>(Self()), host, port).detach();
}

// Lookup thread. It holds the connection only weakly, so that it is never the one
// that destroys it.
void CClient::CInner::Lookup(const boost::shared_ptr<CLookup> &lookup,
                             const boost::weak_ptr<CInner> &inner,
                             const std::string &host,
                             const std::string &port)
{
    try {
        tcp::resolver::results_type endpoints;
        std::exception_ptr failure;
        try {
            boost::asio::io_context own;
            tcp::resolver resolver(own);
            endpoints = resolver.resolve(host, port, tcp::resolver::address_configured);
        } catch (const std::exception &) {
            failure = std::current_exception();
        }
        // Moved, so that this thread keeps no share of the exception the I/O thread throws.
        lookup->Deliver([inner, endpoints = std::move(endpoints), failure = std::move(failure)] {
            if (const auto connection = inner.lock())
                connection->OnResolved(endpoints, failure);
        });
    } catch (const std::exception &) {
        // Nothing to report to: out of memory on the way back.
        lookup->Abandon();
    }
}

void CClient::CInner::OnResolved(const tcp::resolver::results_type &endpoints,
                                 const std::exception_ptr &failure)
{
    if (!Attached() || m_state != EState::Resolving)
        return;
    // Waits for the lookup thread to be done with the I/O service: it may still be about
    // to release its work on it after posting this call.
    m_lookup->Abandon();
    m_lookup.reset();
    if (failure)
        End(failure);
    if (endpoints.empty())
        End(std::make_exception_ptr(
            boost::system::system_error(boost::asio::error::host_not_found)));
    m_state = EState::Connecting;
    // Every address in the resolver's order, each for at most m_timeout; only the last
    // attempt's failure is reported.
    auto self = Self();
    boost::asio::async_connect(
        m_socket, endpoints,
        [self](const boost::system::error_code &, const tcp::endpoint &next) {
            return self->OnAttempt(next);
        },
        [self](const boost::system::error_code &error, const tcp::endpoint &) {
            self->OnConnected(error);
        });
}

// Before each address: its own timer. An address without a socket to be had is skipped as a
// failed attempt: the range connect would end at a socket it cannot open.
bool CClient::CInner::OnAttempt(const tcp::endpoint &endpoint)
{
    if (!Attached() || m_state != EState::Connecting)
        return false;
    const unsigned attempt = ++m_attempt;
    m_timedOut = false;
    m_openFailure = nullptr;
    try {
        // Opened and closed again at once: the range connect opens its own.
        tcp::socket probe(m_socket.get_executor(), endpoint.protocol());
    } catch (const std::exception &) {
        m_openFailure = std::current_exception();
        return false;
    }
    if (m_timeout.count() > 0) {
        m_attemptTimer.expires_after(m_timeout);
        m_attemptTimer.async_wait([self = Self(), attempt](const boost::system::error_code &error) {
            self->OnAttemptTimer(attempt, error);
        });
    }
    return true;
}

void CClient::CInner::OnAttemptTimer(unsigned attempt, const boost::system::error_code &error)
{
    if (error || !Attached() || m_state != EState::Connecting || attempt != m_attempt)
        return;
    // The connect completes with operation_aborted, read as the timeout; the socket stays open,
    // so the range connect goes on with the next address.
    m_timedOut = true;
    boost::system::error_code ignored;
    m_socket.cancel(ignored);
}

void CClient::CInner::OnConnected(const boost::system::error_code &error)
{
    if (!Attached() || m_state != EState::Connecting)
        return;
    m_attemptTimer.cancel();
    if (error) {
        if (m_openFailure)
            End(m_openFailure);
        End(std::make_exception_ptr(boost::system::system_error(
            m_timedOut ? boost::asio::error::make_error_code(boost::asio::error::timed_out) : error,
            "connect")));
    }
    if (m_tlsContext)
        return StartHandshake();
    GoLive();
}

// A room with a key: the connection is up once its handshake is done.
void CClient::CInner::StartHandshake()
{
    m_state = EState::Handshaking;
    auto engine = std::make_unique<CTlsEngine>(m_tlsContext);
    boost::make_shared<CTlsHandshake>(
        m_socket, std::move(engine), m_handshakeTime,
        [self = Self()](std::unique_ptr<CTlsEngine> engine, const boost::system::error_code &,
                        CHandshakeFailure::Why why) { self->OnHandshake(std::move(engine), why); })
        ->Start();
}

void CClient::CInner::OnHandshake(std::unique_ptr<CTlsEngine> engine, CHandshakeFailure::Why why)
{
    if (!Attached() || m_state != EState::Handshaking)
        return;
    if (!engine) {
        const char *what = why == CHandshakeFailure::Why::WrongPassphrase
                               ? "TLS handshake: the server has another passphrase"
                           : why == CHandshakeFailure::Why::TimedOut
                               ? "TLS handshake: timed out"
                               : "TLS handshake: the server speaks no TLS";
        End(std::make_exception_ptr(CHandshakeFailure(why, what)));
    }
    UseTls(std::move(engine));
    GoLive();
}

// The connection carries frames: what was sent before goes out, then OnConnect.
void CClient::CInner::GoLive()
{
    try {
        StartRead();
    } catch (const std::exception &) {
        End(std::current_exception());
    }
    m_state = EState::Connected;
    m_closeTimer.cancel();
    for (auto &frame : std::exchange(m_unsent, {}))
        Write(std::move(frame));
    if (m_closing) {
        boost::system::error_code ignored;
        m_socket.close(ignored);
        return;
    }
    m_client->OnConnect();
}

// The attempt ends: failure leaves the run and reaches OnException. Timers still
// outstanding complete as aborted and are ignored.
void CClient::CInner::End(const std::exception_ptr &failure)
{
    m_state = EState::Ended;
    m_unsent.clear();
    m_attemptTimer.cancel();
    m_closeTimer.cancel();
    boost::system::error_code ignored;
    m_socket.close(ignored);
    std::rethrow_exception(failure);
}

void CClient::CInner::Queue(boost::shared_ptr<std::vector<char>> frame)
{
    if (m_state == EState::Connected)
        Write(std::move(frame));
    else if (m_state != EState::Ended)
        m_unsent.push_back(std::move(frame));
}

void CClient::CInner::RequestClose()
{
    if (!Attached())
        return;
    m_closing = true;
    switch (m_state) {
    case EState::Connected: {
        // The outstanding read, and a write under way, complete as aborted; paused reads go
        // on to find the socket closed.
        Resume();
        boost::system::error_code ignored;
        m_socket.close(ignored);
        break;
    }
    case EState::Idle:
    case EState::Resolving:
    case EState::Connecting:
    case EState::Handshaking: {
        auto self = Self();
        m_closeTimer.expires_at(m_graceEnd);
        m_closeTimer.async_wait([self](const boost::system::error_code &error) {
            if (!error)
                self->Abort();
        });
        break;
    }
    case EState::Ended:
        break;
    }
}

void CClient::CInner::Abort()
{
    if (!Attached() || (m_state != EState::Resolving && m_state != EState::Connecting &&
                        m_state != EState::Handshaking))
        return;
    const char *what = m_state == EState::Resolving    ? "resolve"
                       : m_state == EState::Connecting ? "connect"
                                                       : "handshake";
    if (m_lookup)
        m_lookup->Abandon();
    End(std::make_exception_ptr(
        boost::system::system_error(boost::asio::error::operation_aborted, what)));
}

CClient::CClient() = default;

CClient::~CClient()
{
    Close();
}

void CClient::SetRoomKey(std::optional<CRoomKey> key)
{
    m_roomKey = std::move(key);
}

void CClient::SetLimits(const CLimits &limits)
{
    m_limits = limits;
}

void CClient::SetConnectTimeout(std::chrono::milliseconds timeout)
{
    m_connectTimeout = timeout;
}

void CClient::Connect(const std::string &host, const std::string &port)
{
    Close();
    auto inner = boost::make_shared<CInner>(*this);
    m_inner = inner;
    // Posted before the thread starts, so run() finds work at once; the strings are copies.
    boost::asio::post(m_ioContext, [inner, host, port] { inner->Start(host, port); });
    m_thread = boost::thread(&CClient::Run, boost::ref(*this));
}

bool CClient::Send(const char *data, std::size_t size)
{
    if (!m_inner)
        return false;
    if (size == 0)
        return true;
    auto frame = MakeFrame(data, size);
    boost::asio::post(m_ioContext,
                      [inner = m_inner, frame = std::move(frame)] { inner->Queue(frame); });
    return true;
}

void CClient::PauseReading()
{
    if (m_inner)
        m_inner->Pause();
}

void CClient::ResumeReading()
{
    if (!m_inner)
        return;
    // A connection closed meanwhile is detached: the handler then does nothing.
    boost::asio::post(m_ioContext, [inner = m_inner] {
        if (inner->Attached())
            inner->Resume();
    });
}

void CClient::Close()
{
    if (t_ioThreadOf == this)
        return;
    if (!m_inner)
        return;
    if (m_thread.joinable()) {
        // Never runs if the thread has ended.
        boost::asio::post(m_ioContext, [inner = m_inner] { inner->RequestClose(); });
        m_thread.join();
    }
    m_inner->Detach();
    m_inner.reset();
    m_ioContext.restart();
}

void CClient::OnConnect() {}
void CClient::OnReceive(const std::vector<char> &) {}
void CClient::OnException(const std::exception &) {}
void CClient::OnError(const boost::system::error_code &) {}

void CClient::Run(CClient &client)
{
    t_ioThreadOf = &client;
    try {
        client.m_ioContext.run();
    } catch (const std::exception &e) {
        client.OnException(e);
    }
}

} // namespace CChat
