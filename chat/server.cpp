#include "chat/server.h"

#include "chat/runpipe.h"
#include "chat/sendbatch.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <map>
#include <unordered_map>

namespace CChat {

namespace {

// The server whose I/O thread this is, so that Stop from a callback can tell.
thread_local const CServer *t_ioThreadOf = nullptr;

// Pause before accepting again after a failed accept (for instance out of descriptors).
constexpr std::chrono::milliseconds kAcceptRetry{100};

// Frames broadcast on the I/O thread are gathered into runs of about this many bytes.
constexpr std::size_t kRunBytes = 1024 * 1024;

// Relayed buffers from this size on are copied into the kernel once for all sessions (CRunPipe);
// below it, two system calls per session cost more than the copy they save.
constexpr std::size_t kSpliceBytes = 16 * 1024;

// Whether descriptor is one of the last spare descriptors the process may open.
bool AmongTheSpare(int descriptor, int spare)
{
    rlimit limit{};
    if (spare <= 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return false;
    // Descriptors are handed out lowest first: the number says about how many are open.
    return rlim_t(descriptor) + rlim_t(spare) >= limit.rlim_cur;
}

} // namespace

// One accepted connection; forwards its callbacks to the server.
class CServer::CSession : public CSocket
{
public:
    CSession(CServer &server,
             boost::asio::io_context &ioContext,
             const CLimits &limits,
             std::uint64_t id)
        : CSocket(ioContext, limits)
        , m_id(id)
        , m_server(&server)
    {
    }

    const std::uint64_t m_id;

private:
    void OnReceive(const std::vector<char> &payload) override
    {
        m_server->OnReceive(m_socket, payload);
    }

    void OnError(const boost::system::error_code &error) override
    {
        // Removal is posted: the handler that reports the failure still uses this session.
        boost::asio::post(
            m_socket.get_executor(),
            [server = m_server, self = boost::static_pointer_cast<CSession>(shared_from_this())] {
                server->RemoveSession(self);
            });
        m_server->OnError(m_socket, error);
    }

    CServer *m_server;
};

// One endpoint the server listens on, with the timer that pauses its accepting after a failure.
struct CServer::CAcceptor
{
    explicit CAcceptor(boost::asio::io_context &ioContext)
        : m_acceptor(ioContext)
        , m_retryTimer(ioContext)
    {
    }

    boost::asio::ip::tcp::acceptor m_acceptor;
    boost::asio::steady_timer m_retryTimer;
};

// The running state of one Start: the acceptors and the set of sessions.
class CServer::CListener
{
public:
    explicit CListener(const CLimits &limits)
        : m_limits(limits)
    {
    }

    // I/O thread: ends accepting and closes every session; what they report follows.
    void CloseAll()
    {
        m_closing = true;
        for (const auto &acceptor : m_acceptors) {
            acceptor->m_retryTimer.cancel();
            acceptor->m_acceptor.close();
        }
        for (const auto &[id, session] : m_sessions) {
            // A paused session goes on reading to find its socket closed, as the others do.
            session->ResumeRead();
            session->m_socket.close();
        }
    }

    const CLimits m_limits;
    // In the order of their endpoints; handlers hold plain references to them.
    std::vector<std::unique_ptr<CAcceptor>> m_acceptors;
    // The sessions by their number, in the order of their accepts, and the same by socket.
    std::map<std::uint64_t, boost::shared_ptr<CSession>> m_sessions;
    std::unordered_map<const boost::asio::ip::tcp::socket *, CSession *> m_bySocket;
    std::uint64_t m_lastId = 0;
    // Frames broadcast on the I/O thread whose DoBroadcast is posted but has not run yet.
    boost::shared_ptr<std::vector<char>> m_run;
    CRunPipe m_runPipe;
    CSendBatch m_sendBatch;
    bool m_closing = false;
    // An accept failed and none has succeeded since, on any endpoint: reported once.
    bool m_acceptFailing = false;
};

CServer::CServer()
    : m_ioContext(std::make_unique<boost::asio::io_context>())
{
}

CServer::~CServer()
{
    Stop();
}

void CServer::SetLimits(const CLimits &limits)
{
    m_limits = limits;
}

void CServer::SetThreads(unsigned threads)
{
    m_threads = std::max(1u, threads);
}

void CServer::Start(std::uint16_t port)
{
    Start({boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), port)});
}

void CServer::Start(std::vector<boost::asio::ip::tcp::endpoint> endpoints)
{
    Stop();
    m_listener = std::make_unique<CListener>(m_limits);
    // Posted before the thread starts, so run() finds work at once.
    boost::asio::post(*m_ioContext,
                      [this, endpoints = std::move(endpoints)] { OpenAcceptors(endpoints); });
    m_thread = boost::thread(&CServer::Run, boost::ref(*this));
}

void CServer::Stop()
{
    if (t_ioThreadOf == this)
        return;
    if (!m_listener)
        return;
    if (m_thread.joinable()) {
        // The join returns once CloseAll and everything it triggers has run.
        boost::asio::post(*m_ioContext, [this] { m_listener->CloseAll(); });
        m_thread.join();
    }
    m_listener.reset();
    std::lock_guard lock(m_contextMutex);
    m_ioContext = std::make_unique<boost::asio::io_context>();
}

void CServer::Broadcast(const char *data, std::size_t size)
{
    if (!m_listener)
        return;
    if (t_ioThreadOf == this)
        return BroadcastFromIoThread(data, size);
    Deliver(MakeFrame(data, size));
}

// Frames broadcast from the callbacks of one read (and of any other handler that runs before
// the posted DoBroadcast) travel as one buffer holding them back to back: every session gets
// the same bytes in the same order as from one DoBroadcast per frame, with one write instead of
// one per frame. The run is never changed once its DoBroadcast has run.
void CServer::BroadcastFromIoThread(const char *data, std::size_t size)
{
    CListener &listener = *m_listener;
    if (listener.m_run && size <= kRunBytes &&
        listener.m_run->size() + kFrameHeader + size <= kRunBytes) {
        AppendFrame(*listener.m_run, data, size);
        return;
    }
    auto frame = MakeFrame(data, size);
    listener.m_run = frame;
    boost::asio::post(*m_ioContext, [this, run = std::move(frame)] {
        if (m_listener->m_run == run)
            m_listener->m_run.reset();
        OnRun(run);
    });
}

void CServer::Deliver(boost::shared_ptr<std::vector<char>> run)
{
    if (!m_listener)
        return;
    if (t_ioThreadOf == this)
        return DoBroadcast(run);
    boost::asio::post(*m_ioContext, [this, run = std::move(run)] { DoBroadcast(run); });
}

CServer::CSession *CServer::FindSession(const boost::asio::ip::tcp::socket &socket) const
{
    const auto &bySocket = m_listener->m_bySocket;
    const auto found = bySocket.find(&socket);
    return found != bySocket.end() ? found->second : nullptr;
}

std::uint64_t CServer::SessionId(const boost::asio::ip::tcp::socket &socket) const
{
    const CSession *session = FindSession(socket);
    return session ? session->m_id : 0;
}

void CServer::PauseReading(const boost::asio::ip::tcp::socket &socket)
{
    if (CSession *session = FindSession(socket))
        session->PauseRead();
}

void CServer::ResumeReading(std::uint64_t session)
{
    std::lock_guard lock(m_contextMutex);
    // A handler left over from an earlier run is dropped with that run's context.
    boost::asio::post(*m_ioContext, [this, session] {
        if (!m_listener)
            return;
        const auto found = m_listener->m_sessions.find(session);
        if (found != m_listener->m_sessions.end())
            found->second->ResumeRead();
    });
}

void CServer::OnRun(const boost::shared_ptr<std::vector<char>> &run)
{
    Deliver(run);
}

void CServer::OnReceive(boost::asio::ip::tcp::socket &, const std::vector<char> &) {}
void CServer::OnAccept(boost::asio::ip::tcp::socket &) {}
void CServer::OnError(boost::asio::ip::tcp::socket &, const boost::system::error_code &) {}
void CServer::OnException(const std::exception &) {}
void CServer::OnListen(const boost::asio::ip::tcp::endpoint &) {}

void CServer::Run(CServer &server)
{
    t_ioThreadOf = &server;
    // Splicing to a socket whose peer has gone raises SIGPIPE in the sending thread; here it
    // stays blocked, and the failure comes back as an error code.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    try {
        server.m_ioContext->run();
    } catch (const std::exception &e) {
        server.OnException(e);
    }
}

void CServer::OpenAcceptors(const std::vector<boost::asio::ip::tcp::endpoint> &endpoints)
{
    using boost::asio::ip::tcp;
    const auto hasV4Any = [&endpoints](std::uint16_t port) {
        return std::any_of(endpoints.begin(), endpoints.end(), [port](const tcp::endpoint &e) {
            return e.address() == boost::asio::ip::address_v4::any() && e.port() == port;
        });
    };
    // Open, reuse the address, bind, listen: each step throws on failure, which ends the run.
    for (const tcp::endpoint &endpoint : endpoints) {
        auto acceptor = std::make_unique<CAcceptor>(*m_ioContext);
        tcp::acceptor &socket = acceptor->m_acceptor;
        socket.open(endpoint.protocol());
        socket.set_option(tcp::acceptor::reuse_address(true));
        if (endpoint.address() == boost::asio::ip::address_v6::any()) {
            // Where the system refuses, :: stays IPv6 only.
            boost::system::error_code ignored;
            socket.set_option(boost::asio::ip::v6_only(hasV4Any(endpoint.port())), ignored);
        }
        socket.bind(endpoint);
        socket.listen(boost::asio::socket_base::max_listen_connections);
        m_listener->m_acceptors.push_back(std::move(acceptor));
        OnListen(socket.local_endpoint());
    }
    for (const auto &acceptor : m_listener->m_acceptors)
        StartAccept(*acceptor);
}

void CServer::StartAccept(CAcceptor &acceptor)
{
    auto session = boost::make_shared<CSession>(*this, *m_ioContext, m_listener->m_limits,
                                                ++m_listener->m_lastId);
    acceptor.m_acceptor.async_accept(
        session->m_socket, [this, &acceptor, session](const boost::system::error_code &error) {
            HandleAccept(acceptor, session, error);
        });
}

void CServer::HandleAccept(CAcceptor &acceptor,
                           const boost::shared_ptr<CSession> &session,
                           boost::system::error_code error)
{
    CListener &listener = *m_listener;
    if (!error && !listener.m_closing &&
        AmongTheSpare(session->m_socket.native_handle(), listener.m_limits.m_spareDescriptors)) {
        // Out of descriptors but for those the rest of the process needs.
        session->m_socket.close(error);
        error = boost::system::errc::make_error_code(boost::system::errc::too_many_files_open);
    }
    if (error) {
        if (listener.m_closing || error == boost::asio::error::operation_aborted) {
            OnError(session->m_socket, error);
            return;
        }
        // Out of descriptors or buffers: report once, then keep trying after a pause,
        // so that a storm of connections does not end accepting for good.
        if (!listener.m_acceptFailing)
            OnError(session->m_socket, error);
        listener.m_acceptFailing = true;
        RetryAccept(acceptor);
        return;
    }
    if (listener.m_closing) {
        // Accepted just before CloseAll ran: close it too, so that the join never waits on it.
        boost::system::error_code ignored;
        session->m_socket.close(ignored);
        return;
    }
    listener.m_acceptFailing = false;
    // In the set and reading before OnAccept, so nothing sent right after connecting is lost.
    listener.m_sessions.emplace(session->m_id, session);
    listener.m_bySocket.emplace(&session->m_socket, session.get());
    session->StartRead();
    StartAccept(acceptor);
    OnAccept(session->m_socket);
}

void CServer::RetryAccept(CAcceptor &acceptor)
{
    acceptor.m_retryTimer.expires_after(kAcceptRetry);
    acceptor.m_retryTimer.async_wait([this, &acceptor](const boost::system::error_code &error) {
        if (!error && !m_listener->m_closing)
            StartAccept(acceptor);
    });
}

void CServer::RemoveSession(const boost::shared_ptr<CSession> &session)
{
    if (m_listener->m_sessions.erase(session->m_id))
        m_listener->m_bySocket.erase(&session->m_socket);
}

void CServer::DoBroadcast(const boost::shared_ptr<std::vector<char>> &frame)
{
    // Write never changes the set: a connection that fails here removes itself by a post.
    CListener &listener = *m_listener;
    if (frame->size() >= kSpliceBytes && listener.m_sessions.size() > 1 &&
        listener.m_runPipe.Load(*frame)) {
        for (const auto &[id, session] : listener.m_sessions)
            session->Write(frame, listener.m_runPipe);
        listener.m_runPipe.Unload();
        return;
    }
    // The sessions with nothing queued send together, in one system call where the kernel can.
    for (const auto &[id, session] : listener.m_sessions)
        session->Write(frame, listener.m_sendBatch);
    listener.m_sendBatch.Flush();
}

} // namespace CChat
