#include "options.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string_view>
#include <thread>

namespace {

// A plain decimal number no greater than max; no sign, no suffix.
bool ParseNumber(std::string_view text, unsigned long long max, unsigned long long &value)
{
    if (text.empty())
        return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value <= max;
}

// An IPv4 or IPv6 literal; an IPv6 one may be written in brackets.
std::optional<boost::asio::ip::address> ParseAddress(std::string_view text)
{
    if (text.size() > 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(std::string(text), error);
    if (error)
        return std::nullopt;
    return address;
}

// ADDRESS:PORT, an IPv6 address in brackets ([::1]:9100).
std::optional<boost::asio::ip::tcp::endpoint> ParseEndpoint(std::string_view text)
{
    const auto colon = text.rfind(':');
    if (colon == text.npos)
        return std::nullopt;
    const std::string_view host = text.substr(0, colon);
    unsigned long long port = 0;
    if (!ParseNumber(text.substr(colon + 1), std::numeric_limits<std::uint16_t>::max(), port))
        return std::nullopt;
    const auto address = ParseAddress(host);
    // An IPv6 address needs its brackets, or its last group would read as the port.
    if (!address || (address->is_v6() && host.front() != '['))
        return std::nullopt;
    return boost::asio::ip::tcp::endpoint(*address, std::uint16_t(port));
}

} // namespace

std::vector<boost::asio::ip::tcp::endpoint> COptions::ListenEndpoints() const
{
    std::vector<boost::asio::ip::tcp::endpoint> endpoints;
    for (const auto &address : m_listen)
        endpoints.emplace_back(address, m_port);
    if (endpoints.empty())
        endpoints.emplace_back(boost::asio::ip::address_v4::any(), m_port);
    return endpoints;
}

std::string EndpointText(const boost::asio::ip::tcp::endpoint &endpoint)
{
    const std::string address = endpoint.address().to_string();
    const std::string port = std::to_string(endpoint.port());
    return endpoint.address().is_v6() ? "[" + address + "]:" + port : address + ":" + port;
}

unsigned AutomaticThreads(unsigned cores)
{
    return std::clamp(cores / 2, 1u, kMaxThreads);
}

std::string UsageText()
{
    return "Usage: palaver-relay [--port N] [--listen ADDR]... [--log MODE]\n"
           "                     [--monitor ADDR:PORT] [--max-frame BYTES] [--max-queue BYTES]\n"
           "                     [--encoding NAME] [--threads N]\n"
           "                     [--history N] [--history-bytes BYTES]\n"
           "                     [--cluster redis://HOST:PORT/CHANNEL]\n"
           "                     [--cluster-password-file FILE]\n"
           "                     [--allow CIDR]... [--deny CIDR]...\n"
           "                     [--max-per-address N] [--max-clients N]\n"
           "                     [--passphrase-file FILE] [--history-file PATH]\n"
           "Relays every chat message to every connected client, the sender included,\n"
           "and prints the lines a server window shows, or what --log chooses (not\n"
           "formatted at all when stdout is /dev/null).\n"
           "\n"
           "  --port N           TCP port to listen on (default 10000; 0: any free port)\n"
           "  --listen ADDR      address to listen on, IPv4 or IPv6; may be repeated;\n"
           "                     :: takes IPv4 too where the system allows (default 0.0.0.0)\n"
           "  --log MODE         what stdout shows: window (the lines a server window shows,\n"
           "                     the default), events (connections, disconnections and\n"
           "                     errors, numbered, never a message) or none\n"
           "  --monitor ADDR:PORT\n"
           "                     serve /healthz, /varz and /metrics over HTTP there (IPv6\n"
           "                     as [::1]:9100; default: no monitor)\n"
           "  --max-frame BYTES  longest message accepted from a client (default 16777216)\n"
           "  --max-queue BYTES  most bytes waiting to be sent to one client (default 33554432)\n"
           "  --encoding NAME    encoding of the messages on the network, as iconv names\n"
           "                     it (CP932, UTF-8; iconv -l lists them); it only decides\n"
           "                     how the lines are printed, messages are relayed\n"
           "                     unchanged (default: the locale's encoding)\n"
           "  --cluster redis://HOST:PORT/CHANNEL\n"
           "                     share the room with every relay on that Redis channel\n"
           "                     (HOST a name, IPv4 or [IPv6]; PORT 6379 if left out);\n"
           "                     while Redis is away, the relay's own clients are a room\n"
           "                     of their own (default: no cluster)\n"
           "  --cluster-password-file FILE\n"
           "                     give Redis the password on the first line of FILE (AUTH),\n"
           "                     which only its owner may read (default: no password)\n"
           "  --allow CIDR       admit only clients from these networks (192.168.0.0/24,\n"
           "                     fd00::/8, or one address); may be repeated (default: all)\n"
           "  --deny CIDR        refuse clients from this network, whatever --allow says;\n"
           "                     may be repeated\n"
           "  --max-per-address N\n"
           "                     at most N connections at once from one address\n"
           "                     (default 0: no limit)\n"
           "  --max-clients N    at most N connections at once in all (default 0: no limit)\n"
           "  --passphrase-file FILE\n"
           "                     the room's passphrase is the first line of FILE, which only\n"
           "                     its owner may read; the room then speaks only TLS 1.3 with\n"
           "                     a key derived from it, and a client that does not know it\n"
           "                     is cut after its handshake (default: no passphrase)\n"
           "  --threads N        spread the clients over N network threads (1 to 256;\n"
           "                     default 1, with --passphrase-file 0); 0: half the cores,\n"
           "                     each thread taking 32 clients before the next one takes\n"
           "                     new clients\n"
           "  --history N        send each client the last N messages first, as they were\n"
           "                     relayed, then the room live (default 0: none)\n"
           "  --history-bytes BYTES\n"
           "                     most bytes of messages --history keeps, whichever bound\n"
           "                     comes first (default 16777216)\n"
           "  --history-file PATH\n"
           "                     keep the history in the SQLite database PATH (created with\n"
           "                     mode 0600), so that a restarted relay serves the same;\n"
           "                     needs --history N; a crash loses at most the last second\n"
           "  --help             show this text\n"
           "  --version          show the version\n";
}

COptions ParseOptions(int argc, char **argv)
{
    COptions options;
    bool threadsGiven = false;
    auto fail = [&options](std::string error) {
        options.m_action = COptions::Action::Fail;
        options.m_error = std::move(error);
        return options;
    };
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            options.m_action = COptions::Action::Help;
            return options;
        }
        if (arg == "--version") {
            options.m_action = COptions::Action::Version;
            return options;
        }
        // --name VALUE or --name=VALUE
        std::string_view name = arg;
        std::string_view value;
        bool hasValue = false;
        if (const auto equals = arg.find('='); arg.substr(0, 2) == "--" && equals != arg.npos) {
            name = arg.substr(0, equals);
            value = arg.substr(equals + 1);
            hasValue = true;
        }
        if (name != "--port" && name != "--listen" && name != "--log" && name != "--monitor" &&
            name != "--max-frame" && name != "--max-queue" && name != "--encoding" &&
            name != "--cluster" && name != "--threads" && name != "--cluster-password-file" &&
            name != "--allow" && name != "--deny" && name != "--max-per-address" &&
            name != "--max-clients" && name != "--passphrase-file" && name != "--history" &&
            name != "--history-bytes" && name != "--history-file")
            return fail("unknown option '" + std::string(arg) + "'");
        if (!hasValue) {
            if (i + 1 >= argc)
                return fail("option '" + std::string(name) + "' needs a value");
            value = argv[++i];
        }
        if (name == "--encoding") {
            options.m_encoding = std::string(value);
            continue;
        }
        if (name == "--passphrase-file") {
            if (value.empty())
                return fail("option '--passphrase-file' needs a file name");
            options.m_passphraseFile = std::string(value);
            continue;
        }
        if (name == "--history-file") {
            if (value.empty())
                return fail("option '--history-file' needs a file name");
            options.m_historyFile = std::string(value);
            continue;
        }
        if (name == "--cluster") {
            std::string error;
            options.m_cluster = ParseClusterUrl(value, error);
            if (!options.m_cluster)
                return fail("invalid cluster URL '" + ShownClusterUrl(value) + "': " + error);
            continue;
        }
        if (name == "--cluster-password-file") {
            if (value.empty())
                return fail("option '--cluster-password-file' needs a file");
            options.m_clusterPasswordFile = std::string(value);
            continue;
        }
        if (name == "--allow" || name == "--deny") {
            std::string error;
            const auto network = CChat::CNetwork::Parse(value, error);
            if (!network)
                return fail("invalid network '" + std::string(value) + "' for '" +
                            std::string(name) + "': " + error);
            (name == "--allow" ? options.m_admission.m_allow : options.m_admission.m_deny)
                .push_back(*network);
            continue;
        }
        if (name == "--listen") {
            const auto address = ParseAddress(value);
            if (!address)
                return fail("invalid listen address '" + std::string(value) +
                            "' (an IPv4 or IPv6 address, such as 0.0.0.0 or ::1)");
            auto &listen = options.m_listen;
            if (std::find(listen.begin(), listen.end(), *address) == listen.end())
                listen.push_back(*address);
            continue;
        }
        if (name == "--log") {
            if (value == "window")
                options.m_log = LogMode::Window;
            else if (value == "events")
                options.m_log = LogMode::Events;
            else if (value == "none")
                options.m_log = LogMode::None;
            else
                return fail("invalid log mode '" + std::string(value) +
                            "' (window, events or none)");
            continue;
        }
        if (name == "--monitor") {
            options.m_monitor = ParseEndpoint(value);
            if (!options.m_monitor)
                return fail("invalid monitor address '" + std::string(value) +
                            "' (ADDRESS:PORT, such as 127.0.0.1:9100 or [::1]:9100)");
            continue;
        }
        unsigned long long number = 0;
        if (name == "--threads") {
            threadsGiven = true;
            if (!ParseNumber(value, kMaxThreads, number))
                return fail("invalid thread count '" + std::string(value) + "' (1 to " +
                            std::to_string(kMaxThreads) + ", or 0 for half the cores)");
            options.m_threads = number > 0 ? unsigned(number)
                                           : AutomaticThreads(std::thread::hardware_concurrency());
            options.m_sessionsPerThread = number > 0 ? 0 : kSessionsPerThread;
        } else if (name == "--max-per-address" || name == "--max-clients") {
            if (!ParseNumber(value, std::numeric_limits<std::size_t>::max(), number))
                return fail("invalid count '" + std::string(value) + "' for '" + std::string(name) +
                            "' (a whole number, 0 for no limit)");
            (name == "--max-clients" ? options.m_admission.m_maxClients
                                     : options.m_admission.m_maxPerAddress) = std::size_t(number);
        } else if (name == "--history") {
            if (!ParseNumber(value, std::numeric_limits<std::size_t>::max(), number))
                return fail("invalid message count '" + std::string(value) +
                            "' for '--history' (a whole number, 0 for none)");
            options.m_history.m_lines = std::size_t(number);
        } else if (name == "--port") {
            if (!ParseNumber(value, std::numeric_limits<std::uint16_t>::max(), number))
                return fail("invalid port '" + std::string(value) + "' (0 to 65535)");
            options.m_port = std::uint16_t(number);
        } else {
            if (!ParseNumber(value, std::numeric_limits<std::size_t>::max(), number) || number == 0)
                return fail("invalid byte count '" + std::string(value) + "' for '" +
                            std::string(name) + "' (a positive whole number)");
            (name == "--max-frame"       ? options.m_limits.m_maxFrame
             : name == "--history-bytes" ? options.m_history.m_bytes
                                         : options.m_limits.m_maxQueue) = std::size_t(number);
        }
    }
    if (!options.m_clusterPasswordFile.empty() && !options.m_cluster)
        return fail("option '--cluster-password-file' needs '--cluster'");
    // A room with a passphrase encrypts for every client on its own, which is the relay's work
    // by far: unless told otherwise, it is spread as --threads 0 spreads it.
    if (!threadsGiven && !options.m_passphraseFile.empty()) {
        options.m_threads = AutomaticThreads(std::thread::hardware_concurrency());
        options.m_sessionsPerThread = kSessionsPerThread;
    }
    // A file that keeps nothing would only be written and trimmed away.
    if (options.m_historyFile && options.m_history.m_lines == 0)
        return fail("option '--history-file' needs '--history N' with N above 0");
    return options;
}
