#include "relay.h"

#include "cluster.h"

#include "lines/chatlines.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>

namespace {

using namespace std::chrono_literals;

// While the printer is this far behind (in memory the lines hold), a session with more than
// kShareUnprinted of them is read no more: a reader that drains stdout slowly, or a peer that
// floods, holds back only the sessions that fill memory; the others are relayed on.
constexpr std::size_t kMaxUnprinted = 16 * 1024 * 1024;
constexpr std::size_t kShareUnprinted = 64 * 1024;
// What the allocator takes beside each block it hands out.
constexpr std::size_t kBlockOverhead = 16;

// The longest IPv4 address with a port: "255.255.255.255:65535".
constexpr std::size_t kPeerWidth = 21;

// The printer writes what it has formatted once it has this much.
constexpr std::size_t kWriteChunk = 256 * 1024;

// When the relay stops, what is unprinted gets this long to reach stdout; then the printer is
// interrupted (as often as needed, for at most kInterruptFor) to drop the rest.
constexpr auto kPrintGrace = 500ms;
constexpr auto kInterruptFor = 250ms;
constexpr auto kInterruptEvery = 10ms;

// Does nothing: installed without SA_RESTART, it only makes a blocked write return.
extern "C" void OnInterrupt(int) {}

// Lines written to /dev/null are not worth formatting.
bool IsNullDevice(std::FILE *file)
{
    struct stat target
    {
    }, null{};
    return file && ::fstat(fileno(file), &target) == 0 && ::stat("/dev/null", &null) == 0 &&
           S_ISCHR(target.st_mode) && target.st_rdev == null.st_rdev;
}

// I/O thread: the peer's address and port, "127.0.0.1:40000" or "[::1]:40000", an IPv4 peer of
// an IPv6 socket as IPv4; the address alone (empty) when the peer can no longer be asked.
std::wstring PeerText(const boost::asio::ip::tcp::socket &socket)
{
    boost::system::error_code error;
    auto endpoint = socket.remote_endpoint(error);
    if (error)
        return ChatLines::AddressText(socket);
    if (endpoint.address().is_v6() && endpoint.address().to_v6().is_v4_mapped())
        endpoint.address(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped,
                                                          endpoint.address().to_v6()));
    return ChatLines::WideText(EndpointText(endpoint));
}

} // namespace

thread_local std::deque<CRelay::CStagedLine> CRelay::t_staged;

CRelay::CRelay(std::FILE *lines, std::FILE *diagnostics, pthread_t mainThread)
    : m_lines(lines)
    , m_diagnostics(diagnostics)
    , m_mainThread(mainThread)
    , m_discardLines(IsNullDevice(lines))
    , m_unprinted(kMaxUnprinted, kShareUnprinted)
{
    // Before the printer exists, so that it never gets the signal unhandled.
    struct sigaction interrupt
    {
    };
    interrupt.sa_handler = OnInterrupt;
    sigemptyset(&interrupt.sa_mask);
    sigaction(kInterruptSignal, &interrupt, nullptr);
    m_printer = std::thread([this] { RunPrinter(); });
}

CRelay::~CRelay()
{
    // main ends the process instead when the printer is stuck; the printer uses this object
    // until it returns, so it must not be destroyed under it.
    if (!StopQuietly())
        std::_Exit(EXIT_FAILURE);
}

bool CRelay::StopQuietly()
{
    // First, while the network still runs: the cluster's thread delivers to it.
    if (m_cluster)
        m_cluster->Stop();
    m_quiet = true;
    {
        std::lock_guard lock(m_printMutex);
        m_printClosed = true;
    }
    m_brake.Shut();
    return StopPrinter();
}

void CRelay::SetLog(LogMode log)
{
    m_log = log;
}

void CRelay::SetCluster(const CClusterAddress &address, const CChat::CLimits &limits)
{
    const CCluster::CBounds bounds = CCluster::BoundsFor(limits.m_maxFrame, limits.m_maxQueue);
    CCluster::CHooks hooks;
    hooks.m_deliver = [this](CCluster::CRun run) { Deliver(std::move(run)); };
    hooks.m_state = [this](bool up, const std::string &why) { OnClusterState(up, why); };
    hooks.m_warn = [this](const std::string &line) { m_diagnostics.Say(Priority::Warning, line); };
    m_cluster = std::make_unique<CCluster>(address, bounds, m_counters, std::move(hooks));
    m_clusterUrl = address.Url();
}

void CRelay::Listen(std::vector<boost::asio::ip::tcp::endpoint> endpoints)
{
    m_endpoints = endpoints;
    m_ordered = Threads() > 1 && m_log == LogMode::Window;
    Start(std::move(endpoints));
    // After Start: the cluster's thread delivers to the running server.
    if (m_cluster)
        m_cluster->Start();
}

// While the cluster is up, the run is not delivered here: it comes back through the channel,
// in the channel's order, with the runs of every other relay.
void CRelay::PassOn(const boost::shared_ptr<std::vector<char>> &run)
{
    if (!m_cluster || !m_cluster->Publish(run))
        Deliver(run);
}

// Cluster thread: said on stderr, and in the events log.
void CRelay::OnClusterState(bool up, const std::string &why)
{
    const std::string line = !up ? "cluster down on " + m_clusterUrl + ": " + why +
                                       "; relaying among this relay's own clients until it is back"
                             : m_clusterWasUp ? "cluster back up on " + m_clusterUrl
                                              : "cluster up on " + m_clusterUrl;
    m_clusterWasUp = m_clusterWasUp || up;
    m_diagnostics.Say(up ? Priority::Notice : Priority::Warning, line);
    if (m_log == LogMode::Events)
        PrintLine({ChatLines::WideText(up ? "Cluster up" : "Cluster down: " + why), {}, false});
}

bool CRelay::Listening() const
{
    return !m_endpoints.empty() && m_listening == m_endpoints.size();
}

bool CRelay::Failed() const
{
    std::lock_guard lock(m_mutex);
    return m_failed;
}

bool CRelay::FailedToListen() const
{
    return Failed() && !Listening();
}

boost::asio::ip::tcp::endpoint CRelay::FailedEndpoint() const
{
    const std::size_t listening = m_listening;
    return listening < m_endpoints.size() ? m_endpoints[listening]
                                          : boost::asio::ip::tcp::endpoint();
}

std::string CRelay::Failure() const
{
    std::lock_guard lock(m_mutex);
    return m_failure;
}

void CRelay::OnReceive(boost::asio::ip::tcp::socket &socket, const std::vector<char> &payload)
{
    const std::uint64_t bytes = payload.size() + 4;
    const std::uint64_t sessions = m_counters.m_clients.load(std::memory_order_relaxed);
    m_counters.m_framesIn.fetch_add(1, std::memory_order_relaxed);
    m_counters.m_bytesIn.fetch_add(bytes, std::memory_order_relaxed);
    m_counters.m_framesOut.fetch_add(sessions, std::memory_order_relaxed);
    m_counters.m_bytesOut.fetch_add(bytes * sessions, std::memory_order_relaxed);
    // The line keeps a copy of the payload: only when it is going to be printed.
    if (Printing() && m_log == LogMode::Window) {
        std::wstring address;
        {
            std::lock_guard lock(m_sessionsMutex);
            const auto known = m_addresses.find(&socket);
            address = known != m_addresses.end() ? known->second : ChatLines::AddressText(socket);
        }
        if (m_ordered)
            StageLine({std::move(address), payload, true}, socket, bytes);
        else
            PrintLine({std::move(address), payload, true}, &socket);
    }
    Broadcast(payload.data(), payload.size());
}

// Under the print lock, the staged lines of the frames in run go to the printer and the run is
// passed on: as every run with lines takes that lock, the lines follow the delivery order.
// The run holds the frames this thread broadcast since its last run, which its staged lines
// are, oldest first.
void CRelay::OnRun(const boost::shared_ptr<std::vector<char>> &run)
{
    if (t_staged.empty())
        return PassOn(run);
    std::lock_guard lock(m_printMutex);
    const bool wasEmpty = m_printQueue.empty();
    for (std::size_t taken = 0; !t_staged.empty() && taken < run->size(); t_staged.pop_front()) {
        taken += t_staged.front().m_frameBytes;
        if (m_printClosed)
            ++m_dropped;
        else
            m_printQueue.push_back(std::move(t_staged.front().m_line));
    }
    if (wasEmpty && !m_printQueue.empty())
        m_printWake.notify_one();
    PassOn(run);
}

void CRelay::OnAccept(boost::asio::ip::tcp::socket &socket)
{
    const std::wstring address = ChatLines::AddressText(socket);
    std::wstring peer = PeerText(socket);
    std::lock_guard lock(m_sessionsMutex);
    m_addresses[&socket] = address;
    CConnection connection{++m_lastNumber, std::move(peer)};
    const std::uint64_t clients = m_connections.size() + 1;
    m_counters.m_connections.fetch_add(1, std::memory_order_relaxed);
    m_counters.m_clients.store(clients, std::memory_order_relaxed);
    if (clients > m_counters.m_clientsMax.load(std::memory_order_relaxed))
        m_counters.m_clientsMax.store(clients, std::memory_order_relaxed);
    if (m_log == LogMode::Events)
        PrintLine({EventLine(connection, L"Accept"), {}, false}, &socket);
    else
        PrintLine({ChatLines::AcceptLine(address), {}, false}, &socket);
    m_connections.emplace(&socket, std::move(connection));
}

void CRelay::OnError(boost::asio::ip::tcp::socket &socket, const boost::system::error_code &error)
{
    std::lock_guard lock(m_sessionsMutex);
    // Nothing is received on a session after its failure; a later session may reuse the object.
    m_addresses.erase(&socket);
    std::wstring event; // the events log's line, if any
    if (const auto found = m_connections.find(&socket); found != m_connections.end()) {
        // The first failure of a session ends it; later ones only say the socket is closed.
        if (error == boost::asio::error::message_size)
            m_counters.m_cutFrameTooLarge.fetch_add(1, std::memory_order_relaxed);
        else if (error == boost::asio::error::no_buffer_space)
            m_counters.m_cutSendQueueFull.fetch_add(1, std::memory_order_relaxed);
        event = EventLine(found->second, ChatLines::ErrorLine(error));
        m_connections.erase(found);
        m_counters.m_clients.store(m_connections.size(), std::memory_order_relaxed);
    } else if (error != boost::asio::error::operation_aborted) {
        // No session: an accept failed.
        m_counters.m_acceptErrors.fetch_add(1, std::memory_order_relaxed);
        event = ChatLines::ErrorLine(error);
    }
    if (m_log == LogMode::Window)
        PrintLine({ChatLines::ErrorLine(error), {}, false});
    else if (!event.empty())
        PrintLine({std::move(event), {}, false});
}

void CRelay::OnException(const std::exception &e)
{
    // A failed bind or listen names the system's error; anything else says what it is.
    const auto *system = dynamic_cast<const boost::system::system_error *>(&e);
    {
        std::lock_guard lock(m_mutex);
        m_failed = true;
        m_failure = system && !Listening() ? system->code().message() : e.what();
    }
    pthread_kill(m_mainThread, SIGUSR1);
}

void CRelay::OnListen(const boost::asio::ip::tcp::endpoint &endpoint)
{
    const std::string text = EndpointText(endpoint);
    m_counters.AddListening(text);
    m_diagnostics.Say(Priority::Notice, "listening on " + text);
    // Counted once said: whoever hears of readiness finds every listening line written.
    ++m_listening;
}

// "#12 192.0.2.7:40312       >text": a window's line for the session, with its number and the
// peer's port, padded so that IPv4 peers line up.
std::wstring CRelay::EventLine(const CConnection &connection, const std::wstring &text)
{
    std::wstring peer = connection.m_peer;
    if (peer.size() < kPeerWidth)
        peer.append(kPeerWidth - peer.size(), L' ');
    return L"#" + std::to_wstring(connection.m_number) + L" " + ChatLines::ReceiveLine(peer, text);
}

bool CRelay::Printing() const
{
    return !m_quiet && !m_discardLines && m_log != LogMode::None;
}

// A line's entry in the queue, its two heap blocks, and its text once formatted.
std::size_t CRelay::Cost(const CPendingLine &line)
{
    return sizeof(CPendingLine) + 2 * kBlockOverhead + line.m_text.capacity() * sizeof(wchar_t) +
           line.m_payload.capacity() + line.m_text.size() + line.m_payload.size();
}

// I/O thread: queues a line for the printer. A session whose lines fill the printer's backlog
// is paused; its line still goes.
void CRelay::PrintLine(CPendingLine line, const boost::asio::ip::tcp::socket *from)
{
    if (!Printing())
        return;
    line.m_cost = Cost(line);
    std::lock_guard lock(m_printMutex);
    if (m_printClosed) { // the relay is stopping: nothing more is queued
        ++m_dropped;
        return;
    }
    m_brake.Admit(line.m_cost, from);
    m_printQueue.push_back(std::move(line));
    if (m_printQueue.size() == 1)
        m_printWake.notify_one();
}

// I/O thread: the same for the line of a received payload whose frame is yet to be delivered;
// it is counted (and its session paused) now, queued in OnRun.
void CRelay::StageLine(CPendingLine line,
                       const boost::asio::ip::tcp::socket &from,
                       std::size_t frameBytes)
{
    line.m_cost = Cost(line);
    m_brake.Admit(line.m_cost, &from);
    t_staged.push_back({std::move(line), frameBytes});
}

// The printer thread: formats what has been queued and writes it in large writes (one per
// kWriteChunk formatted), so lines reach stdout as soon as they come but a burst costs a few
// writes, not one per line, and a stop finds what has been formatted already written.
void CRelay::RunPrinter()
{
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, kInterruptSignal);
    pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);

    std::vector<CPendingLine> lines;
    std::string text;
    std::vector<std::size_t> ends; // where each line of text ends
    for (;;) {
        {
            std::unique_lock lock(m_printMutex);
            m_printWake.wait(lock, [this] { return !m_printQueue.empty() || m_printStop; });
            if (m_printQueue.empty()) {
                m_printerDone = true;
                m_printerEnded.notify_all();
                return;
            }
            lines.swap(m_printQueue);
            m_printing = lines.size();
        }
        std::size_t whole = 0; // lines of the burst written whole
        std::size_t cost = 0;  // of the lines formatted and not yet written
        const auto write = [&] {
            const std::size_t written = WriteLines(text);
            whole +=
                std::size_t(std::upper_bound(ends.begin(), ends.end(), written) - ends.begin());
            text.clear();
            ends.clear();
            m_unprinted.Shown(cost);
            cost = 0;
        };
        for (const auto &line : lines) {
            if (m_printDrop)
                break;
            cost += line.m_cost;
            text += ChatLines::LocaleText(
                line.m_receive
                    ? ChatLines::ReceiveLine(line.m_text, ChatLines::PayloadText(line.m_payload))
                    : line.m_text);
            text += '\n';
            ends.push_back(text.size());
            if (text.size() >= kWriteChunk)
                write();
        }
        if (!text.empty())
            write();
        {
            std::lock_guard lock(m_printMutex);
            m_printing = 0;
            if (m_printDrop)
                m_dropped += lines.size() - whole;
        }
        lines.clear();
    }
}

// Printer thread: writes text to stdout with plain writes (no stdio buffer that a stop would
// leave half written), so that the stop's signal can break off one that blocks. Returns how
// much of the text was written.
std::size_t CRelay::WriteLines(const std::string &text)
{
    const int fd = fileno(m_lines);
    std::size_t done = 0;
    while (done < text.size() && !m_printDrop) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote > 0) {
            done += std::size_t(wrote);
        } else if (wrote < 0 && errno == EINTR) {
            continue;
        } else if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A stdout that its owner made non-blocking: wait until it takes more.
            pollfd ready{fd, POLLOUT, 0};
            ::poll(&ready, 1, -1);
        } else {
            break; // stdout failed (its reader has gone): this burst cannot be printed
        }
    }
    return done;
}

// Main thread, after Stop: ends the printer thread. It gets kPrintGrace to print what is
// still queued; then the queue is dropped and the write under way is broken off. Reports
// the dropped lines once. False if the printer is stuck even so.
bool CRelay::StopPrinter()
{
    if (!m_printer.joinable())
        return true;
    std::unique_lock lock(m_printMutex);
    m_printStop = true;
    m_printWake.notify_one();
    const auto ended = [this] { return m_printerDone; };
    if (!m_printerEnded.wait_for(lock, kPrintGrace, ended)) {
        m_printDrop = true;
        m_dropped += m_printQueue.size();
        m_printQueue.clear();
        // The printer may be just about to block when a signal comes: send until it ends.
        const auto deadline = std::chrono::steady_clock::now() + kInterruptFor;
        while (!m_printerDone && std::chrono::steady_clock::now() < deadline) {
            pthread_kill(m_printer.native_handle(), kInterruptSignal);
            m_printerEnded.wait_for(lock, kInterruptEvery, ended);
        }
    }
    const bool done = m_printerDone;
    const std::size_t dropped = m_dropped + (done ? 0 : m_printing);
    lock.unlock();
    if (dropped > 0 && !m_dropReported) {
        m_dropReported = true;
        m_diagnostics.Say(Priority::Warning,
                          std::to_string(dropped) + (dropped == 1 ? " unprinted line dropped"
                                                                  : " unprinted lines dropped"));
    }
    if (!done)
        return false;
    m_printer.join();
    return true;
}
