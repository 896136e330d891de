#include "chat/server.h"

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>

#include <linux/in6.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <unordered_map>

namespace CChat {

namespace {

// The server whose I/O thread this is, so that Stop from a callback can tell, and the number
// of that thread's shard, where its callbacks find their sessions.
thread_local const CServer *t_ioThreadOf = nullptr;
thread_local std::size_t t_shardIndex = 0;

// An explicit address may be bound before the machine has it, as a service that starts
// before the network has its addresses needs: the acceptor takes connections once the
// address comes up. IPv6 sockets of kernels before 4.15 know only IP_FREEBIND. Where the
// system refuses both, the bind fails as it would have.
void AllowBindingBeforeTheAddressExists(boost::asio::ip::tcp::acceptor &socket,
                                        const boost::asio::ip::address &address)
{
    if (address.is_unspecified())
        return;
    const int on = 1;
    const int fd = socket.native_handle();
    if (address.is_v6() && ::setsockopt(fd, IPPROTO_IPV6, IPV6_FREEBIND, &on, sizeof on) == 0)
        return;
    ::setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &on, sizeof on);
}

// Pause before accepting again after a failed accept (for instance out of descriptors).
constexpr std::chrono::milliseconds kAcceptRetry{100};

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

// One I/O thread of a Start, with the sessions it owns. Everything but the inbox is touched on
// that thread alone.
struct CServer::CShard
{
    CShard(std::size_t index, std::mutex &inboxLock)
        : m_index(index)
        , m_work(boost::asio::make_work_guard(m_ioContext))
        , m_fanout(m_ioContext, m_sessions, inboxLock)
    {
    }

    const std::size_t m_index;
    // First, so that it goes last: the sessions' sockets and its handlers belong to it.
    boost::asio::io_context m_ioContext;
    // Keeps a thread that has no session yet running until CloseAll.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    boost::thread m_thread;
    // The sessions by their number, in the order of their accepts, and the same by socket.
    CFanout::CReceivers m_sessions;
    std::unordered_map<const boost::asio::ip::tcp::socket *, CSession *> m_bySocket;
    // Writes what is broadcast and delivered to the sessions; its inbox is under the server's
    // m_mutex.
    CFanout m_fanout;
    bool m_closing = false;
};

// The running state of one Start: the I/O threads with their sessions, and the acceptors.
class CServer::CListener
{
public:
    CListener(const CLimits &limits,
              const CHistoryLimits &history,
              unsigned threads,
              std::mutex &inboxLock)
        : m_limits(limits)
        , m_history(history)
    {
        for (unsigned i = 0; i < threads; ++i)
            m_shards.push_back(std::make_unique<CShard>(i, inboxLock));
    }

    ~CListener()
    {
        m_acceptors.clear();
        // The first shard's handlers may hold a session of another (an accept under way), so
        // it goes while every other context still serves its sockets.
        for (auto &shard : m_shards)
            shard.reset();
    }

    const CLimits m_limits;
    const CHistoryLimits m_history;
    // The first shard runs the acceptors and hands each new session to one shard in turn.
    std::vector<std::unique_ptr<CShard>> m_shards;
    // First shard only, from here on. In the order of their endpoints; handlers hold plain
    // references to them.
    std::vector<std::unique_ptr<CAcceptor>> m_acceptors;
    std::uint64_t m_lastId = 0;
    bool m_closing = false;
    // An accept failed and none has succeeded since, on any endpoint: reported once.
    bool m_acceptFailing = false;
};

CServer::CServer() = default;

CServer::~CServer()
{
    Stop();
}

void CServer::SetRoomKey(std::optional<CRoomKey> key)
{
    m_roomKey = std::move(key);
}

void CServer::SetHistory(const CHistoryLimits &limits)
{
    m_historyLimits = limits;
}

void CServer::SeedHistory(std::vector<std::string> payloads)
{
    m_historySeed = std::move(payloads);
}

// Every shard's inbox gets the new history under the lock, at one place in the order of the runs.
void CServer::ReplaceHistory(std::vector<std::string> payloads)
{
    std::lock_guard lock(m_mutex);
    if (!m_listener || m_listener->m_history.m_lines == 0)
        return;
    const auto history = std::make_shared<const CHistory>(m_listener->m_history, payloads);
    for (const auto &shard : m_listener->m_shards)
        shard->m_fanout.PushHistory(history);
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
    auto listener = std::make_unique<CListener>(m_limits, m_historyLimits, m_threads, m_mutex);
    if (m_historyLimits.m_lines > 0) {
        const CHistory seed(m_historyLimits, m_historySeed);
        for (const auto &shard : listener->m_shards)
            shard->m_fanout.KeepHistory(seed);
    }
    // Posted before the threads start, so the first one finds work at once.
    boost::asio::post(listener->m_shards.front()->m_ioContext,
                      [this, endpoints = std::move(endpoints)] { OpenAcceptors(endpoints); });
    {
        std::lock_guard lock(m_mutex);
        m_listener = std::move(listener);
    }
    for (const auto &shard : m_listener->m_shards)
        shard->m_thread = boost::thread(&CServer::Run, boost::ref(*this), boost::ref(*shard));
}

void CServer::Stop()
{
    if (t_ioThreadOf == this)
        return;
    if (!m_listener)
        return;
    // The joins return once CloseAll and everything it triggers has run on every thread.
    for (const auto &shard : m_listener->m_shards)
        boost::asio::post(shard->m_ioContext, [this, &shard = *shard] { CloseAll(shard); });
    for (const auto &shard : m_listener->m_shards)
        if (shard->m_thread.joinable())
            shard->m_thread.join();
    std::unique_ptr<CListener> ended;
    {
        std::lock_guard lock(m_mutex);
        ended = std::move(m_listener);
    }
}

// I/O thread: ends accepting (first shard) and closes every session of the shard; what they
// report follows, and the thread ends once nothing is left to do.
void CServer::CloseAll(CShard &shard)
{
    if (shard.m_index == 0) {
        m_listener->m_closing = true;
        for (const auto &acceptor : m_listener->m_acceptors) {
            acceptor->m_retryTimer.cancel();
            acceptor->m_acceptor.close();
        }
    }
    shard.m_closing = true;
    shard.m_fanout.Close();
    for (const auto &[id, session] : shard.m_sessions) {
        // A paused session goes on reading to find its socket closed, as the others do.
        session->ResumeRead();
        session->m_socket.close();
    }
    shard.m_work.reset();
}

void CServer::Broadcast(const char *data, std::size_t size)
{
    if (t_ioThreadOf == this)
        return BroadcastFromIoThread(data, size);
    Deliver(MakeFrame(data, size));
}

// A run of the frames broadcast on this thread is handed on once the handlers that run before
// its OnRun have added theirs.
void CServer::BroadcastFromIoThread(const char *data, std::size_t size)
{
    CShard &shard = *ThisShard();
    if (auto run = shard.m_fanout.Gather(data, size)) {
        boost::asio::post(shard.m_ioContext, [this, &shard, run = std::move(run)] {
            shard.m_fanout.Seal(run);
            OnRun(run);
        });
    }
}

// With one I/O thread, a run delivered there is written at once, after the runs delivered from
// other threads that a held drain still keeps (so that runs go out in the order of the calls,
// whatever thread makes them). Otherwise every shard's inbox gets the run under the one lock, so
// that all of them hold the runs in the same order; the sender's own shard too, or its sessions
// could see its runs before others delivered earlier.
void CServer::Deliver(boost::shared_ptr<std::vector<char>> run)
{
    if (t_ioThreadOf == this && m_listener->m_shards.size() == 1)
        return m_listener->m_shards.front()->m_fanout.Write(run);
    std::lock_guard lock(m_mutex);
    if (!m_listener)
        return;
    for (const auto &shard : m_listener->m_shards)
        shard->m_fanout.Push(run);
}

CServer::CShard &CServer::ShardOf(std::uint64_t session) const
{
    const auto &shards = m_listener->m_shards;
    return *shards[session % shards.size()];
}

CServer::CShard *CServer::ThisShard() const
{
    return t_ioThreadOf == this ? m_listener->m_shards[t_shardIndex].get() : nullptr;
}

CServer::CSession *CServer::FindSession(const boost::asio::ip::tcp::socket &socket) const
{
    const CShard *shard = ThisShard();
    if (!shard)
        return nullptr;
    const auto found = shard->m_bySocket.find(&socket);
    return found != shard->m_bySocket.end() ? found->second : nullptr;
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
    std::lock_guard lock(m_mutex);
    if (!m_listener)
        return;
    // A handler left over from an earlier run is dropped with that run's context.
    CShard &shard = ShardOf(session);
    boost::asio::post(shard.m_ioContext, [&shard, session] {
        const auto found = shard.m_sessions.find(session);
        if (found != shard.m_sessions.end())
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
void CServer::OnRefuse(const boost::asio::ip::tcp::endpoint &, CRefusal) {}

void CServer::Run(CServer &server, CShard &shard)
{
    t_ioThreadOf = &server;
    t_shardIndex = shard.m_index;
    CFanout::PrepareThread();
    try {
        shard.m_ioContext.run();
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
        auto acceptor = std::make_unique<CAcceptor>(m_listener->m_shards.front()->m_ioContext);
        tcp::acceptor &socket = acceptor->m_acceptor;
        socket.open(endpoint.protocol());
        socket.set_option(tcp::acceptor::reuse_address(true));
        AllowBindingBeforeTheAddressExists(socket, endpoint.address());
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

// The connection is accepted straight into a socket of the shard that is to own it.
void CServer::StartAccept(CAcceptor &acceptor)
{
    CListener &listener = *m_listener;
    const std::uint64_t id = ++listener.m_lastId;
    auto session =
        boost::make_shared<CSession>(*this, ShardOf(id).m_ioContext, listener.m_limits, id);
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
    CShard &shard = ShardOf(session->m_id);
    if (&shard == ThisShard()) {
        JoinSession(shard, session);
    } else {
        boost::asio::post(shard.m_ioContext,
                          [this, &shard, session] { JoinSession(shard, session); });
    }
    StartAccept(acceptor);
}

// The owning shard's thread.
void CServer::JoinSession(CShard &shard, const boost::shared_ptr<CSession> &session)
{
    if (shard.m_closing) {
        // Handed over just after CloseAll ran here: closed as the others were.
        boost::system::error_code ignored;
        session->m_socket.close(ignored);
        return;
    }
    // Reading before OnAccept, so nothing sent right after connecting is lost; written the
    // history before it is in the set, so that every run written from then on follows it.
    session->StartRead();
    shard.m_fanout.Admit(*session);
    shard.m_sessions.emplace(session->m_id, session);
    shard.m_bySocket.emplace(&session->m_socket, session.get());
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
    CShard &shard = ShardOf(session->m_id);
    if (shard.m_sessions.erase(session->m_id))
        shard.m_bySocket.erase(&session->m_socket);
}

} // namespace CChat
