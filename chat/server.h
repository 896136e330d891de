#pragma once

// A chat server: listens on one or more TCP endpoints, keeps one framed session per
// connection and relays payloads to every session. All network work and every
// callback run on the server's own I/O threads (one unless SetThreads says more), each
// session's on the one that owns it.

#include "chat/admission.h"
#include "chat/fanout.h"
#include "chat/history.h"
#include "chat/roomkey.h"
#include "chat/socket.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/thread.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace CChat {

class CServer
{
public:
    /// Frames broadcast on an I/O thread, and runs delivered together, are gathered into runs
    /// of at most this many bytes; a larger frame is a run of its own.
    static constexpr std::size_t kRunBytes = CFanout::kRunBytes;

    /// User-interface thread: an idle server, no thread, no listener.
    CServer();
    CServer(const CServer &) = delete;
    CServer &operator=(const CServer &) = delete;
    /// User-interface thread: Stop, then releases everything. A subclass calls Stop
    /// itself first, since the I/O thread calls its overrides until the join returns.
    virtual ~CServer();

    /// User-interface thread: the bounds of the sessions of the next Start.
    void SetLimits(const CLimits &limits);
    /// User-interface thread: how many I/O threads the sessions of the next Start are spread
    /// over (at least 1, the default). With several, the callbacks run on all of them, each
    /// session's on the one thread that owns it.
    void SetThreads(unsigned threads);
    /// User-interface thread: who the next Start admits (everyone, the default, with rules that
    /// are all empty). A connection refused is closed right after its accept, before anything
    /// is sent to it or read from it, and reported with OnRefuse; the limits count every
    /// connection from its admission to the end of its session, over all I/O threads.
    void SetAdmission(const CAdmission &admission);
    /// User-interface thread: with several threads, the sessions of the next Start fill them
    /// count at a time: the first count sessions accepted go to the first thread, the next count
    /// to the second, and so on round, so that a small room stays on one thread and runs no
    /// hand-over between threads. 0, the default: one session to each thread in turn.
    void SetSessionsPerThread(unsigned count);
    /// User-interface thread: the sessions of the next Start speak TLS 1.3 with key as their
    /// pre-shared key; none, the default, for plain frames.
    void SetRoomKey(std::optional<CRoomKey> key);
    /// User-interface thread: the history the sessions of the next Start receive first, before
    /// anything live: the newest messages that the sessions were written, within limits (none
    /// with m_lines 0, the default). Every session receives one unbroken stretch of the room's
    /// order, history then live.
    void SetHistory(const CHistoryLimits &limits);
    /// User-interface thread, before Start: the history the next Start begins with, oldest
    /// first (for instance what a file kept), trimmed to the limits of SetHistory.
    void SeedHistory(std::vector<std::string> payloads);
    /// Any thread, while running: the history that sessions accepted from now on receive
    /// becomes payloads, oldest first and trimmed to the limits, followed by every run
    /// Delivered after this call (for instance what a shared store kept, once it is reached).
    void ReplaceHistory(std::vector<std::string> payloads);
    /// User-interface thread: what SetThreads set.
    unsigned Threads() const { return m_threads; }
    /// User-interface thread: a full Stop, then listening on 0.0.0.0:port from a new I/O
    /// thread. Returns at once; OnListen or OnException tells how opening went.
    void Start(std::uint16_t port);
    /// User-interface thread: the same on every endpoint (at least one), opened in order;
    /// the sessions of all of them are one set. An IPv6 any address (::) takes IPv4 peers
    /// too where the system allows, unless the list has IPv4 any on the same port as well.
    /// An explicit address is bound even while the machine does not have it yet (free
    /// bind), and takes connections once it comes up.
    /// Opening stops at the first endpoint that fails, with OnException.
    void Start(std::vector<boost::asio::ip::tcp::endpoint> endpoints);
    /// Any thread but an I/O thread (there it does nothing): closes the acceptors and every
    /// session on their I/O threads and waits for those threads to end.
    void Stop();
    /// I/O thread or user-interface thread: frames the payload once and queues it on every
    /// session, the sender's included; does nothing while the server is not running.
    void Broadcast(const char *data, std::size_t size);
    /// Any thread: queues run, complete frames back to back that nobody changes any more, on
    /// every session, each on its own I/O thread. The runs of all Deliver calls reach every
    /// session in one and the same order, that of the calls; does nothing while the server is
    /// not running.
    void Deliver(boost::shared_ptr<std::vector<char>> run);

    /// I/O thread, with a socket handed to a callback: the number that names its session in
    /// PauseReading and ResumeReading, unique within one Start and never 0; 0 for a socket that
    /// is no session (any more).
    std::uint64_t SessionId(const boost::asio::ip::tcp::socket &socket) const;
    /// I/O thread, likewise: that session delivers no payload after the one under way until
    /// ResumeReading names it; its peer's bytes wait in the kernel, so TCP holds that peer
    /// back, and every other session goes on.
    void PauseReading(const boost::asio::ip::tcp::socket &socket);
    /// Any thread: the session named reads on, in order, with what it held back; nothing for a
    /// session that has gone or while the server is not running.
    void ResumeReading(std::uint64_t session);

protected:
    /// I/O thread: a run of the frames that callbacks broadcast on this thread, complete and
    /// never changed again. The default Delivers it; an override may hand it elsewhere first
    /// (for instance a channel that orders the runs of several servers) and Deliver it later.
    virtual void OnRun(const boost::shared_ptr<std::vector<char>> &run);
    /// I/O thread, with history kept: where the frames of a run that OnRun gave on this thread
    /// begin, until the run is written here; nothing for any other run.
    const CRunIndex *IndexOf(const boost::shared_ptr<std::vector<char>> &run) const;
    /// I/O thread: one payload received on the session's socket.
    virtual void OnReceive(boost::asio::ip::tcp::socket &socket, const std::vector<char> &payload);
    /// I/O thread: a new session, already reading; its first OnReceive comes after this.
    virtual void OnAccept(boost::asio::ip::tcp::socket &socket);
    /// I/O thread: a session ended (once per session, with its first cause: a read or a write
    /// that failed, a bound it passed, or operation_aborted from Stop), or an accept failed
    /// (socket never connected). Never called from inside a fan-out.
    virtual void OnError(boost::asio::ip::tcp::socket &socket,
                         const boost::system::error_code &error);
    /// I/O thread: an exception left a handler (for instance the port could not be bound);
    /// the I/O thread ends after this call.
    virtual void OnException(const std::exception &e);
    /// I/O thread: a connection from peer was closed right after its accept, for why; it never
    /// became a session. No OnAccept or OnError comes for it.
    virtual void OnRefuse(const boost::asio::ip::tcp::endpoint &peer, CRefusal why);
    /// I/O thread: an acceptor listens on endpoint, whose port is the real one also for port 0;
    /// called once per endpoint of a Start, in their order, all before any OnAccept.
    virtual void OnListen(const boost::asio::ip::tcp::endpoint &endpoint);

private:
    class CSession;
    class CListener;
    struct CAcceptor;
    struct CShard;
    struct CHandshakes;
    struct CHandshaking;

    void OpenAcceptors(const std::vector<boost::asio::ip::tcp::endpoint> &endpoints);
    void StartAccept(CAcceptor &acceptor);
    void HandleAccept(CAcceptor &acceptor,
                      const boost::shared_ptr<CSession> &session,
                      boost::system::error_code error);
    bool Admit(CSession &session);
    void GoOn(const boost::shared_ptr<CSession> &session);
    void RetryAccept(CAcceptor &acceptor);
    void StartHandshake(const boost::shared_ptr<CSession> &session);
    void JoinSession(CShard &shard, const boost::shared_ptr<CSession> &session);
    void RemoveSession(const boost::shared_ptr<CSession> &session);
    void CloseAll(CShard &shard);
    CShard &ShardOf(std::uint64_t session) const;
    CShard *ThisShard() const;
    CSession *FindSession(const boost::asio::ip::tcp::socket &socket) const;
    void BroadcastFromIoThread(const char *data, std::size_t size);
    static void Run(CServer &server, CShard &shard);

    // The running state of one Start, with a fresh context per I/O thread: handlers still
    // queued when a run ended are dropped with it. Replaced only on the user-interface thread,
    // under m_mutex, which Deliver and ResumeReading hold to reach the I/O threads from others;
    // with several threads it also orders the runs that every shard's inbox receives.
    std::mutex m_mutex;
    std::unique_ptr<CListener> m_listener;
    CLimits m_limits;
    CAdmission m_admission;
    unsigned m_threads = 1;
    unsigned m_sessionsPerThread = 0;
    std::optional<CRoomKey> m_roomKey;
    CHistoryLimits m_historyLimits;
    std::vector<std::string> m_historySeed;
};

} // namespace CChat
