#pragma once

// The command line of palaver-relay.

#include "clusteraddress.h"

#include "chat/admission.h"
#include "chat/history.h"
#include "chat/socket.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

/// What the relay prints on stdout (--log).
enum class LogMode {
    Window, ///< the lines a server window shows
    Events, ///< connections, disconnections and errors, numbered, without any message text
    None,   ///< nothing
};

struct COptions
{
    enum class Action { Run, Help, Version, Fail };

    Action m_action = Action::Run;
    std::uint16_t m_port = 10000;
    /// --listen, in the order given, without repeats; empty for IPv4 any (0.0.0.0).
    std::vector<boost::asio::ip::address> m_listen;
    LogMode m_log = LogMode::Window;
    /// --monitor: where the HTTP monitor listens; none without the option.
    std::optional<boost::asio::ip::tcp::endpoint> m_monitor;
    CChat::CLimits m_limits;
    /// --history and --history-bytes: what each client receives first; nothing by default.
    CChat::CHistoryLimits m_history;
    /// --cluster: the Redis channel the room is shared through; none without the option.
    std::optional<CClusterAddress> m_cluster;
    /// --cluster-password-file: the file whose first line is the password the cluster gives
    /// Redis (AUTH); empty for none. The file is read at start, not here.
    std::string m_clusterPasswordFile;
    /// --allow, --deny (in the order given), --max-per-address, --max-clients.
    CChat::CAdmission m_admission;
    /// --threads: the I/O threads the sessions are spread over; 0 gives half the cores.
    unsigned m_threads = 1;
    /// With --threads 0, kSessionsPerThread: the sessions that fill one thread before the next
    /// takes new ones; otherwise 0, one session to each thread in turn.
    unsigned m_sessionsPerThread = 0;
    /// --history-file: where the history is kept across restarts; none without the option.
    std::optional<std::string> m_historyFile;
    std::string m_encoding; ///< --encoding: the wire encoding; empty for the locale's
    /// --passphrase-file: the file whose first line is the room's passphrase; empty for none.
    std::string m_passphraseFile;
    std::string m_error; ///< what was wrong, when m_action is Fail

    /// The endpoints the relay listens on: each --listen address (or 0.0.0.0) with m_port.
    std::vector<boost::asio::ip::tcp::endpoint> ListenEndpoints() const;
};

/// Main thread: reads argv; never exits by itself.
COptions ParseOptions(int argc, char **argv);

/// The most I/O threads --threads takes.
constexpr unsigned kMaxThreads = 256;

/// --threads 0: the sessions accepted onto one thread before the next thread takes new ones.
/// A room smaller than this stays on one thread, where a run costs no hand-over between threads.
constexpr unsigned kSessionsPerThread = 32;

/// --threads 0: the threads for a system of cores cores (0: it cannot tell): half of them, as
/// the kernel's side of every delivery, and the clients on the same machine, need cores too.
unsigned AutomaticThreads(unsigned cores);

/// The text --help prints.
std::string UsageText();

/// Any thread: an endpoint as the relay writes it, "0.0.0.0:10000" or "[::1]:10000".
std::string EndpointText(const boost::asio::ip::tcp::endpoint &endpoint);
