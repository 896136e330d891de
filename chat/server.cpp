#include "chat/server.h"

#include "chat/tls.h"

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
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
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
    // Its place in the admission's counts, from its admission to its end.
    CAdmissionGate::CTicket m_ticket;

private:
    void OnReceive(const std::vector<char> &payload) override
    {
        m_server->OnReceive(m_socket, payload);
    }

    void OnError(const boost::system::error_code &error) override
    {
        // Its place is free before anyone hears of its end.
        m_ticket.Release();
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
    // Sessions joined and not yet removed, under the server's m_mutex: a run is pushed only to
    // the shards that have one, so that idle threads are not woken for every run.
    std::size_t m_joined = 0;
};

// The TLS handshakes of a room with a key, on a thread of their own: an (EC)DHE handshake costs
// the server a fraction of a millisecond of processor time, and a flood of them on an I/O thread
// would hold up every session of it, while a peer that stalls its handshake costs a socket and
// a timer here. Everything but construction runs on that thread.
struct CServer::CHandshakes
{
    explicit CHandshakes(const CRoomKey &key)
        : m_context(std::make_shared<CTlsContext>(CTlsContext::Role::Server, key))
        , m_work(boost::asio::make_work_guard(m_ioContext))
    {
    }

    const std::shared_ptr<CTlsContext> m_context;
    // Before the handshakes' sockets, which belong to it.
    boost::asio::io_context m_ioContext;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    boost::thread m_thread;
    // The handshakes under way, whose sockets Close closes.
    std::set<CHandshaking *> m_underWay;
    bool m_closing = false;
};

// One accepted connection during its handshake: its descriptor on the handshake thread's
// context, and the session it becomes.
struct CServer::CHandshaking
{
    CHandshaking(boost::asio::io_context &ioContext,
                 boost::shared_ptr<CSession> session,
                 const boost::asio::ip::tcp::endpoint &peer)
        : m_socket(ioContext)
        , m_session(std::move(session))
        , m_peer(peer)
        , m_accepted(std::chrono::steady_clock::now())
    {
    }

    boost::asio::ip::tcp::socket m_socket;
    const boost::shared_ptr<CSession> m_session;
    const boost::asio::ip::tcp::endpoint m_peer;
    const std::chrono::steady_clock::time_point m_accepted;
};

// The running state of one Start: the I/O threads with their sessions, and the acceptors.
class CServer::CListener
{
public:
    CListener(const CLimits &limits,
              const CHistoryLimits &history,
              unsigned threads,
              unsigned sessionsPerThread,
              std::mutex &inboxLock,
              const CAdmission &admission,
              const std::optional<CRoomKey> &key)
        : m_limits(limits)
        , m_history(history)
        , m_sessionsPerThread(sessionsPerThread)
        , m_gate(admission.Open() ? nullptr : std::make_shared<CAdmissionGate>(admission))
    {
        for (unsigned i = 0; i < threads; ++i) {
            m_shards.push_back(std::make_unique<CShard>(i, inboxLock));
            if (key)
                m_shards.back()->m_fanout.WriteOnly();
        }
        if (key)
            m_handshakes = std::make_unique<CHandshakes>(*key);
    }

    ~CListener()
    {
        m_acceptors.clear();
        // Its handlers hold sessions of every shard.
        m_handshakes.reset();
        // The first shard's handlers may hold a session of another (an accept under way), so
        // it goes while every other context still serves its sockets.
        for (auto &shard : m_shards)
            shard.reset();
    }

    const CLimits m_limits;
    const CHistoryLimits m_history;
    const unsigned m_sessionsPerThread;
    // Who is admitted, and the connections counted: null when everyone is, uncounted.
    const std::shared_ptr<CAdmissionGate> m_gate;
    // The first shard runs the acceptors and hands each new session to one shard in turn.
    std::vector<std::unique_ptr<CShard>> m_shards;
    // First shard only, from here on. In the order of their endpoints; handlers hold plain
    // references to them.
    std::vector<std::unique_ptr<CAcceptor>> m_acceptors;
    // In a room with a key: the handshakes, which every accepted connection goes through.
    std::unique_ptr<CHandshakes> m_handshakes;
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

void CServer::SetAdmission(const CAdmission &admission)
{
    m_admission = admission;
}

void CServer::SetHistory(const CHistoryLimits &limits)
{
    m_historyLimits = limits;
}

void CServer::SeedHistory(std::vector<std::string> payloads)
{
    m_historySeed = std::move(payloads);
}

// Every shard's inbox gets the new history under the lock, at one place in the order of the runs;
// it is packed before, so that the runs delivered meanwhile do not wait for that.
void CServer::ReplaceHistory(std::vector<std::string> payloads)
{
    const CListener *running = nullptr;
    CHistoryLimits limits;
    {
        std::lock_guard lock(m_mutex);
        if (!m_listener || m_listener->m_history.m_lines == 0)
            return;
        running = m_listener.get();
        limits = m_listener->m_history;
    }
    const auto history = std::make_shared<const CHistory>(limits, payloads);
    std::lock_guard lock(m_mutex);
    // A Stop (and another Start) meanwhile: that run has gone, and its history with it.
    if (m_listener.get() != running)
        return;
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

void CServer::SetSessionsPerThread(unsigned count)
{
    m_sessionsPerThread = count;
}

void CServer::Start(std::uint16_t port)
{
    Start({boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), port)});
}

void CServer::Start(std::vector<boost::asio::ip::tcp::endpoint> endpoints)
{
    Stop();
    auto listener = std::make_unique<CListener>(
        m_limits, m_historyLimits, m_threads, m_sessionsPerThread, m_mutex, m_admission, m_roomKey);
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
    if (CHandshakes *handshakes = m_listener->m_handshakes.get()) {
        handshakes->m_thread = boost::thread([handshakes] {
            try {
                handshakes->m_ioContext.run();
            } catch (const std::exception &) {
                // Nothing but a lack of memory throws there; the handshakes left are dropped.
            }
        });
    }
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
    if (CHandshakes *handshakes = m_listener->m_handshakes.get()) {
        // Handshakes under way end as aborted and report nothing; those handed over later are
        // closed as they come.
        boost::asio::post(handshakes->m_ioContext, [handshakes] {
            handshakes->m_closing = true;
            for (CHandshaking *handshaking : handshakes->m_underWay) {
                boost::system::error_code ignored;
                handshaking->m_socket.close(ignored);
            }
            handshakes->m_work.reset();
        });
    }
    for (const auto &shard : m_listener->m_shards)
        if (shard->m_thread.joinable())
            shard->m_thread.join();
    if (m_listener->m_handshakes && m_listener->m_handshakes->m_thread.joinable())
        m_listener->m_handshakes->m_thread.join();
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
// its OnRun have added theirs: those of the reads ready now, and after a long fan-out those the
// reactor finds next (CFanout::HandOn).
void CServer::BroadcastFromIoThread(const char *data, std::size_t size)
{
    CShard &shard = *ThisShard();
    if (auto run = shard.m_fanout.Gather(data, size)) {
        shard.m_fanout.HandOn([this, &shard, run = std::move(run)] {
            shard.m_fanout.Seal(run);
            OnRun(run);
        });
    }
}

// With one I/O thread, or on the one thread that has sessions, a run delivered there is written
// at once, after the runs delivered from other threads that a held drain still keeps (so that
// runs go out in the order of the calls, whatever thread makes them). Otherwise every shard with
// sessions gets the run in its inbox under the one lock, so that all of them hold the runs in the
// same order; the sender's own shard too, or its sessions could see its runs before others
// delivered earlier. Shards without a session are left out: an idle thread is not woken for
// every run.
void CServer::Deliver(boost::shared_ptr<std::vector<char>> run)
{
    if (t_ioThreadOf == this && m_listener->m_shards.size() == 1)
        return m_listener->m_shards.front()->m_fanout.Write(run);
    CShard *const own = ThisShard();
    {
        std::lock_guard lock(m_mutex);
        if (!m_listener)
            return;
        const auto &shards = m_listener->m_shards;
        // Each shard keeps the history of what it writes for the sessions that join it later:
        // with history, every shard takes every run, sessions or not.
        const bool everyShard = m_listener->m_history.m_lines > 0;
        const bool alone =
            !everyShard && own && std::none_of(shards.begin(), shards.end(), [own](const auto &s) {
                return s.get() != own && s->m_joined > 0;
            });
        if (!alone) {
            for (const auto &shard : shards)
                if (everyShard || shard->m_joined > 0)
                    shard->m_fanout.Push(run);
            return;
        }
    }
    // Every session is this thread's: the run is written at once, as with one thread. A shard
    // that takes a session later gets only the runs delivered after that.
    own->m_fanout.Write(run);
}

CServer::CShard &CServer::ShardOf(std::uint64_t session) const
{
    const auto &shards = m_listener->m_shards;
    const unsigned fill = m_listener->m_sessionsPerThread;
    // Session numbers start at 1.
    return *shards[(fill > 0 ? (session - 1) / fill : session) % shards.size()];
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

const CRunIndex *CServer::IndexOf(const boost::shared_ptr<std::vector<char>> &run) const
{
    const CShard *shard = ThisShard();
    return shard ? shard->m_fanout.IndexOf(run) : nullptr;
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
    if (Admit(*session))
        GoOn(session);
    StartAccept(acceptor);
}

// First shard, before the connection is anything more than a socket: closed at once, before a
// byte is read from it or written to it, unless the admission's rules let it in; then it holds
// its place in the counts (its ticket) until its end.
bool CServer::Admit(CSession &session)
{
    const auto &gate = m_listener->m_gate;
    if (!gate)
        return true;
    boost::system::error_code error;
    boost::asio::ip::tcp::endpoint peer = session.m_socket.remote_endpoint(error);
    if (error) {
        // Gone before it could be asked where it is from: nothing to admit, nobody to tell.
        session.m_socket.close(error);
        return false;
    }
    peer.address(PlainAddress(peer.address()));
    const std::optional<CRefusal> refusal = gate->Admit(peer.address(), session.m_ticket);
    if (!refusal)
        return true;
    session.m_socket.close(error);
    OnRefuse(peer, *refusal);
    return false;
}

// An admitted connection goes on to the shard that owns it, and becomes a session there. In a
// room with a key it first runs its TLS handshake on the handshake thread, which hands it to its
// shard once it is done: the session keeps its ticket meanwhile, so a handshake under way counts
// against the limits, and one that fails drops the session and with it its place.
void CServer::GoOn(const boost::shared_ptr<CSession> &session)
{
    if (m_listener->m_handshakes)
        return StartHandshake(session);
    CShard &shard = ShardOf(session->m_id);
    if (&shard == ThisShard()) {
        JoinSession(shard, session);
    } else {
        boost::asio::post(shard.m_ioContext,
                          [this, &shard, session] { JoinSession(shard, session); });
    }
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
    {
        std::lock_guard lock(m_mutex);
        ++shard.m_joined;
    }
    OnAccept(session->m_socket);
}

// First shard: the descriptor moves to the handshake thread, and back into the session's socket
// once the handshake is done. One that fails, or takes longer than the limits allow, is closed
// and refused there; it never was a session.
void CServer::StartHandshake(const boost::shared_ptr<CSession> &session)
{
    using boost::asio::ip::tcp;
    CHandshakes &handshakes = *m_listener->m_handshakes;
    const std::chrono::milliseconds limit = m_listener->m_limits.m_handshakeTime;
    boost::system::error_code error;
    const tcp::endpoint peer = session->m_socket.remote_endpoint(error);
    const tcp protocol = session->m_socket.local_endpoint(error).protocol();
    auto handshaking = boost::make_shared<CHandshaking>(handshakes.m_ioContext, session, peer);
    const int descriptor = session->m_socket.release(error);
    if (error) {
        session->m_socket.close(error);
        return OnRefuse(peer, CRefusal::Handshake);
    }
    handshaking->m_socket.assign(protocol, descriptor, error);
    if (error) {
        ::close(descriptor);
        return OnRefuse(peer, CRefusal::Handshake);
    }
    const auto refuse = [this, peer] {
        boost::asio::post(m_listener->m_shards.front()->m_ioContext, [this, peer] {
            if (!m_listener->m_closing)
                OnRefuse(peer, CRefusal::Handshake);
        });
    };
    boost::asio::post(
        handshakes.m_ioContext, [this, &handshakes, handshaking, protocol, limit, refuse] {
            boost::system::error_code ignored;
            if (handshakes.m_closing) {
                handshaking->m_socket.close(ignored);
                return;
            }
            std::unique_ptr<CTlsEngine> engine;
            try {
                engine = std::make_unique<CTlsEngine>(handshakes.m_context);
            } catch (const std::exception &) {
                handshaking->m_socket.close(ignored);
                return refuse();
            }
            handshakes.m_underWay.insert(handshaking.get());
            const auto left = handshaking->m_accepted + limit - std::chrono::steady_clock::now();
            auto done = [this, &handshakes, handshaking, protocol,
                         refuse](std::unique_ptr<CTlsEngine> engine,
                                 const boost::system::error_code &, CHandshakeFailure::Why) {
                handshakes.m_underWay.erase(handshaking.get());
                boost::system::error_code error;
                if (engine && !handshakes.m_closing) {
                    const int descriptor = handshaking->m_socket.release(error);
                    if (!error)
                        handshaking->m_session->m_socket.assign(protocol, descriptor, error);
                    if (error) {
                        ::close(descriptor);
                    } else {
                        const auto &session = handshaking->m_session;
                        session->UseTls(std::move(engine));
                        CShard &shard = ShardOf(session->m_id);
                        boost::asio::post(shard.m_ioContext,
                                          [this, &shard, session] { JoinSession(shard, session); });
                        return;
                    }
                }
                handshaking->m_socket.close(error);
                if (!handshakes.m_closing)
                    refuse();
            };
            boost::make_shared<CTlsHandshake>(handshaking->m_socket, std::move(engine), left,
                                              std::move(done))
                ->Start();
        });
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
    if (shard.m_sessions.erase(session->m_id)) {
        shard.m_bySocket.erase(&session->m_socket);
        std::lock_guard lock(m_mutex);
        --shard.m_joined;
    }
}

} // namespace CChat
