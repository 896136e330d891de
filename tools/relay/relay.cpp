#include "relay.h"

#include "cluster.h"
#include "historyfile.h"

#include "lines/chatlines.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <csignal>
#include <cstdlib>

namespace {

// The longest IPv4 address with a port: "255.255.255.255:65535".
constexpr std::size_t kPeerWidth = 21;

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

CRelay::CRelay(std::FILE *lines, std::FILE *diagnostics, pthread_t mainThread)
    : m_diagnostics(diagnostics)
    , m_mainThread(mainThread)
    , m_printer(lines, *this, m_diagnostics)
{
}

CRelay::~CRelay()
{
    // main ends the process instead when the printer is stuck; the printer thread uses the
    // printer until it returns, so it must not be destroyed under it.
    if (!StopQuietly())
        std::_Exit(EXIT_FAILURE);
    // The history file takes the last runs once nothing delivers any more.
    if (m_historyFile) {
        Stop();
        m_historyFile->Finish();
    }
}

bool CRelay::StopQuietly()
{
    // First, while the network still runs: the cluster's thread delivers to it.
    if (m_cluster)
        m_cluster->Stop();
    m_quiet = true;
    m_printer.Shut();
    return m_printer.Finish();
}

void CRelay::SetLog(LogMode log)
{
    m_log = log;
}

void CRelay::SetHistory(const CChat::CHistoryLimits &limits)
{
    CServer::SetHistory(limits);
    m_counters.m_historyLines = limits.m_lines;
    m_counters.m_historyBytes = limits.m_bytes;
}

void CRelay::SetCluster(const CClusterAddress &address,
                        const CChat::CLimits &limits,
                        const CChat::CHistoryLimits &history)
{
    const CCluster::CBounds bounds = CCluster::BoundsFor(limits.m_maxFrame, limits.m_maxQueue);
    CCluster::CHooks hooks;
    hooks.m_deliver = [this](CCluster::CRun run) { DeliverAndKeep(run); };
    hooks.m_replaceHistory = [this](std::vector<std::string> payloads) {
        ReplaceHistory(std::move(payloads));
    };
    hooks.m_state = [this](bool up, const std::string &why) { OnClusterState(up, why); };
    hooks.m_warn = [this](const std::string &line) { m_diagnostics.Say(Priority::Warning, line); };
    m_cluster = std::make_unique<CCluster>(address, bounds, m_counters, std::move(hooks), history);
    m_clusterUrl = address.Url();
}

void CRelay::SetClusterPassword(std::string password)
{
    if (m_cluster)
        m_cluster->SetPassword(std::move(password));
}

void CRelay::OpenHistoryFile(const std::string &path, const CChat::CHistoryLimits &limits)
{
    auto file = std::make_unique<CHistoryFile>(path, limits, m_counters,
                                               [this](Priority priority, const std::string &line) {
                                                   OnHistoryFileReport(priority, line);
                                               });
    SetHistory(limits);
    SeedHistory(file->TakeKept());
    file->Start();
    m_historyFile = std::move(file);
}

// Writer thread (main thread while opening): said on stderr, and in the events log.
void CRelay::OnHistoryFileReport(Priority priority, const std::string &line)
{
    m_diagnostics.Say(priority, line);
    if (m_log == LogMode::Events)
        PrintLine({ChatLines::WideText(line), {}, false});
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
        DeliverAndKeep(run);
}

// The one place where runs reach the clients, from an I/O thread or the cluster's.
void CRelay::DeliverAndKeep(const boost::shared_ptr<std::vector<char>> &run)
{
    if (!m_historyFile)
        return Deliver(run);
    std::lock_guard lock(m_deliverMutex);
    m_historyFile->Hand(run, IndexOf(run));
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

namespace {

// The traffic an I/O thread has counted since its last run was passed on: an atomic add a
// frame, on counters every thread shares, would cost a small frame's relaying a fifth more.
struct CTraffic
{
    std::uint64_t m_framesIn = 0;
    std::uint64_t m_bytesIn = 0;
    std::uint64_t m_framesOut = 0;
    std::uint64_t m_bytesOut = 0;
};

thread_local CTraffic t_traffic;

} // namespace

// Every frame received joins a run, whose OnRun on this thread adds what was counted here.
void CRelay::OnReceive(boost::asio::ip::tcp::socket &socket, const std::vector<char> &payload)
{
    const std::uint64_t bytes = payload.size() + 4;
    const std::uint64_t sessions = m_counters.m_clients.load(std::memory_order_relaxed);
    CTraffic &traffic = t_traffic;
    ++traffic.m_framesIn;
    traffic.m_bytesIn += bytes;
    traffic.m_framesOut += sessions;
    traffic.m_bytesOut += bytes * sessions;
    // The line keeps a copy of the payload: only when it is going to be printed.
    if (Printing() && m_log == LogMode::Window) {
        std::wstring address;
        {
            std::lock_guard lock(m_sessionsMutex);
            const auto known = m_addresses.find(&socket);
            address = known != m_addresses.end() ? known->second : ChatLines::AddressText(socket);
        }
        if (m_ordered)
            m_printer.Stage({std::move(address), payload, true}, socket, bytes);
        else
            PrintLine({std::move(address), payload, true}, &socket);
    }
    Broadcast(payload.data(), payload.size());
}

// The lines of the frames in run go to the printer as run is passed on (CPrinter::Deliver), so
// that they follow the delivery order.
void CRelay::OnRun(const boost::shared_ptr<std::vector<char>> &run)
{
    CTraffic &traffic = t_traffic;
    if (traffic.m_framesIn > 0) {
        m_counters.m_framesIn.fetch_add(traffic.m_framesIn, std::memory_order_relaxed);
        m_counters.m_bytesIn.fetch_add(traffic.m_bytesIn, std::memory_order_relaxed);
        m_counters.m_framesOut.fetch_add(traffic.m_framesOut, std::memory_order_relaxed);
        m_counters.m_bytesOut.fetch_add(traffic.m_bytesOut, std::memory_order_relaxed);
        traffic = {};
    }
    if (!CPrinter::Staged())
        return PassOn(run);
    m_printer.Deliver(run->size(), [this, &run] { PassOn(run); });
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

// The events log has no session number for a refused peer: "192.0.2.7:40312       >refused: room
// full"; the window log shows what a server window shows.
void CRelay::OnRefuse(const boost::asio::ip::tcp::endpoint &peer, CChat::CRefusal why)
{
    const char *text = "refused: handshake failed";
    switch (why) {
    case CChat::CRefusal::NotAllowed:
        m_counters.m_refusedNotAllowed.fetch_add(1, std::memory_order_relaxed);
        text = "refused: not allowed";
        break;
    case CChat::CRefusal::TooManyFromAddress:
        m_counters.m_refusedTooMany.fetch_add(1, std::memory_order_relaxed);
        text = "refused: too many from this address";
        break;
    case CChat::CRefusal::RoomFull:
        m_counters.m_refusedRoomFull.fetch_add(1, std::memory_order_relaxed);
        text = "refused: room full";
        break;
    case CChat::CRefusal::Handshake:
        m_counters.m_handshakesFailed.fetch_add(1, std::memory_order_relaxed);
        break;
    }
    if (!Printing() || !m_refusals.Report(peer.address()))
        return;
    if (m_log == LogMode::Events) {
        std::wstring address = ChatLines::WideText(EndpointText(peer));
        if (address.size() < kPeerWidth)
            address.append(kPeerWidth - address.size(), L' ');
        PrintLine({ChatLines::ReceiveLine(address, ChatLines::WideText(text)), {}, false});
    } else {
        PrintLine({ChatLines::RefuseLine(ChatLines::WideText(peer.address().to_string()), why),
                   {},
                   false});
    }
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
    return !m_quiet && !m_printer.Discards() && m_log != LogMode::None;
}

void CRelay::PrintLine(CPrinter::CLine line, const boost::asio::ip::tcp::socket *from)
{
    if (Printing())
        m_printer.Print(std::move(line), from);
}
