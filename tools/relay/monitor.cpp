#include "monitor.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <ctime>
#include <map>
#include <memory>

namespace http = boost::beast::http;

namespace {

// Pause before accepting again after a failed accept (for instance out of descriptors).
constexpr std::chrono::milliseconds kAcceptRetry{100};

std::string JsonString(const std::string &text)
{
    std::string json = "\"";
    for (const char ch : text) {
        if (ch == '"' || ch == '\\') {
            json += '\\';
            json += ch;
        } else if (static_cast<unsigned char>(ch) < 0x20) {
            constexpr char kHex[] = "0123456789abcdef";
            json += "\\u00";
            json += kHex[(ch >> 4) & 0xf];
            json += kHex[ch & 0xf];
        } else {
            json += ch;
        }
    }
    return json + '"';
}

// A label value of the text exposition: backslash, quote and newline escaped.
std::string LabelValue(const std::string &text)
{
    std::string value;
    for (const char ch : text) {
        if (ch == '\\' || ch == '"')
            value += '\\';
        if (ch == '\n')
            value += "\\n";
        else
            value += ch;
    }
    return value;
}

// Where a peer connects from, as far as making room goes: its IPv4 address, or the /64 network of
// its IPv6 one (one host commonly holds a whole /64).
boost::asio::ip::address HostOf(const boost::asio::ip::tcp::socket &socket)
{
    boost::system::error_code error;
    const auto endpoint = socket.remote_endpoint(error);
    if (error)
        return {};
    const boost::asio::ip::address address = endpoint.address();
    if (!address.is_v6())
        return address;
    if (address.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    auto bytes = address.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes);
}

std::string UtcText(std::chrono::system_clock::time_point time)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

} // namespace

// One monitoring client: one request read, one answer written, then the connection closes. The
// stream's deadline bounds the whole exchange. Listed in the monitor's m_connections, oldest
// first, from its accept until it ends or is cut to make room.
class CMonitor::CConnection : public boost::enable_shared_from_this<CConnection>
{
public:
    CConnection(CMonitor &monitor, boost::asio::ip::tcp::socket socket)
        : m_monitor(monitor)
        , m_host(HostOf(socket))
        , m_stream(std::move(socket))
        , m_buffer(kRequestBytes)
    {
        m_parser.header_limit(std::uint32_t(kRequestBytes));
        m_parser.body_limit(kRequestBytes);
        m_place = m_monitor.m_connections.insert(m_monitor.m_connections.end(), this);
    }

    ~CConnection() { Unlist(); }

    const boost::asio::ip::address &Host() const { return m_host; }
    /// Its whole request has come: only the answer is left to write.
    bool Answering() const { return m_answering; }

    /// Closes the connection without an answer; what is outstanding ends with it.
    void Cut()
    {
        Unlist();
        boost::system::error_code ignored;
        m_stream.socket().close(ignored);
    }

    void Start()
    {
        m_stream.expires_after(kRequestTime);
        http::async_read(m_stream, m_buffer, m_parser,
                         [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                             self->OnRead(error);
                         });
    }

private:
    void OnRead(const boost::system::error_code &error)
    {
        if (error)
            return; // too slow, too large, not HTTP, cut, or gone: closed without an answer
        m_answering = true;
        const auto &request = m_parser.get();
        const CAnswer answer =
            m_monitor.Answer(std::string(request.method_string()), std::string(request.target()));
        m_response.version(request.version());
        m_response.result(answer.m_status);
        m_response.set(http::field::content_type, answer.m_type);
        if (answer.m_status == 405)
            m_response.set(http::field::allow, "GET");
        m_response.keep_alive(false);
        m_response.body() = answer.m_body;
        m_response.prepare_payload();
        m_stream.expires_after(kRequestTime);
        http::async_write(m_stream, m_response,
                          [self = shared_from_this()](boost::system::error_code, std::size_t) {
                              boost::system::error_code ignored;
                              self->m_stream.socket().shutdown(
                                  boost::asio::ip::tcp::socket::shutdown_send, ignored);
                          });
    }

    void Unlist()
    {
        if (m_listed)
            m_monitor.m_connections.erase(m_place);
        m_listed = false;
    }

    CMonitor &m_monitor;
    const boost::asio::ip::address m_host;
    std::list<CConnection *>::iterator m_place;
    bool m_listed = true;
    bool m_answering = false;
    boost::beast::tcp_stream m_stream;
    boost::beast::flat_buffer m_buffer;
    http::request_parser<http::string_body> m_parser;
    http::response<http::string_body> m_response;
};

CMonitor::CMonitor(const CRelayCounters &counters,
                   std::string version,
                   std::chrono::system_clock::time_point start)
    : m_counters(counters)
    , m_version(std::move(version))
    , m_start(start)
    , m_acceptor(m_ioContext)
    , m_retryTimer(m_ioContext)
{
}

CMonitor::~CMonitor()
{
    Stop();
}

boost::asio::ip::tcp::endpoint CMonitor::Start(const boost::asio::ip::tcp::endpoint &endpoint)
{
    using boost::asio::ip::tcp;
    m_acceptor.open(endpoint.protocol());
    m_acceptor.set_option(tcp::acceptor::reuse_address(true));
    if (endpoint.protocol() == tcp::v6())
        m_acceptor.set_option(boost::asio::ip::v6_only(true));
    m_acceptor.bind(endpoint);
    m_acceptor.listen(boost::asio::socket_base::max_listen_connections);
    DoAccept();
    m_thread = std::thread([this] {
        const auto work = boost::asio::make_work_guard(m_ioContext);
        for (;;) {
            try {
                m_ioContext.run();
                return;
            } catch (const std::exception &) {
                // Out of memory in one answer: the others go on.
            }
        }
    });
    return m_acceptor.local_endpoint();
}

void CMonitor::Stop()
{
    if (!m_thread.joinable())
        return;
    m_ioContext.stop();
    m_thread.join();
    // The connections left are destroyed with the context, which must not accept again.
    m_stopped = true;
}

CMonitor::CAnswer CMonitor::Answer(const std::string &method, const std::string &target) const
{
    const std::string path = target.substr(0, target.find('?'));
    CAnswer answer;
    if (path != "/healthz" && path != "/varz" && path != "/metrics") {
        answer.m_body = "not found\n";
        return answer;
    }
    if (method != "GET") {
        answer.m_status = 405;
        answer.m_body = "method not allowed\n";
        return answer;
    }
    answer.m_status = 200;
    if (path == "/healthz") {
        answer.m_body = "ok\n";
    } else if (path == "/varz") {
        answer.m_type = "application/json";
        answer.m_body = Varz();
    } else {
        answer.m_type = "text/plain; version=0.0.4; charset=utf-8";
        answer.m_body = Metrics();
    }
    return answer;
}

// Accepting never pauses for the connections held: a peer that keeps its connections open
// without finishing its requests would otherwise keep every later one, a health check included,
// waiting in the listen queue. Each new connection past kConnections cuts one still reading its
// request instead (MakeRoom).
void CMonitor::DoAccept()
{
    if (m_stopped || m_acceptWaiting)
        return;
    m_acceptWaiting = true;
    m_acceptor.async_accept(
        [this](const boost::system::error_code &error, boost::asio::ip::tcp::socket socket) {
            m_acceptWaiting = false;
            if (error == boost::asio::error::operation_aborted)
                return;
            if (error) {
                m_retryTimer.expires_after(kAcceptRetry);
                m_retryTimer.async_wait([this](const boost::system::error_code &waited) {
                    if (!waited)
                        DoAccept();
                });
                return;
            }
            // The next accept first, so that nothing that fails below ends accepting.
            DoAccept();
            MakeRoom();
            boost::make_shared<CConnection>(*this, std::move(socket))->Start();
        });
}

// With kConnections held, cuts the oldest connection still reading its request from the host that
// holds the most of those: a host that holds many slow connections loses its own first, a prompt
// request (read as soon as it is accepted) is the newest and goes on, and every other host keeps
// its room. Only when every connection is answering is the oldest of them cut.
void CMonitor::MakeRoom()
{
    if (m_connections.size() < kConnections)
        return;
    std::map<boost::asio::ip::address, std::size_t> reading;
    for (const CConnection *connection : m_connections)
        if (!connection->Answering())
            ++reading[connection->Host()];
    if (reading.empty())
        return m_connections.front()->Cut();
    const auto busiest =
        std::max_element(reading.begin(), reading.end(),
                         [](const auto &a, const auto &b) { return a.second < b.second; });
    for (CConnection *connection : m_connections) {
        if (!connection->Answering() && connection->Host() == busiest->first)
            return connection->Cut();
    }
}

long long CMonitor::StartSeconds() const
{
    return std::chrono::duration_cast<std::chrono::seconds>(m_start.time_since_epoch()).count();
}

// A figure of the table as it is shown: m_clusterState as a state, the others as they are.
std::uint64_t CMonitor::Figure(const CCounterRow &row) const
{
    const std::uint64_t value = (m_counters.*row.m_member).load(std::memory_order_relaxed);
    if (row.m_member == &CRelayCounters::m_clusterState)
        return value == CRelayCounters::kClusterUp ? 1 : 0;
    return value;
}

bool CMonitor::Shown(const CCounterRow &row) const
{
    return row.m_group != CCounterRow::Group::Cluster ||
           m_counters.m_clusterState.load(std::memory_order_relaxed) != CRelayCounters::kNoCluster;
}

std::string CMonitor::Varz() const
{
    std::string json = "{";
    const auto field = [&json](std::string_view name, const std::string &value) {
        json += (json.size() > 1 ? ",\n  \"" : "\n  \"") + std::string(name) + "\": " + value;
    };
    std::string listening;
    for (const std::string &endpoint : m_counters.Listening())
        listening += (listening.empty() ? "" : ", ") + JsonString(endpoint);
    field("version", JsonString(m_version));
    field("start_time", JsonString(UtcText(m_start)));
    field("start_time_seconds", std::to_string(StartSeconds()));
    field("listening", "[" + listening + "]");
    // The rows of a group go into one object, "cut", "refused" or "cluster", written once it
    // is whole.
    auto group = CCounterRow::Group::None;
    std::string object;
    const auto close = [&] {
        if (group != CCounterRow::Group::None)
            field(group == CCounterRow::Group::Cut       ? "cut"
                  : group == CCounterRow::Group::Refused ? "refused"
                                                         : "cluster",
                  "{" + object + "}");
        object.clear();
    };
    for (const CCounterRow &row : kCounterTable) {
        if (!Shown(row))
            continue;
        if (row.m_group != group) {
            close();
            group = row.m_group;
        }
        const std::string value = row.m_member == &CRelayCounters::m_clusterState
                                      ? (Figure(row) ? "\"up\"" : "\"down\"")
                                      : std::to_string(Figure(row));
        if (group == CCounterRow::Group::None)
            field(row.m_name, value);
        else
            object +=
                (object.empty() ? "" : ", ") + JsonString(std::string(row.m_name)) + ": " + value;
    }
    close();
    return json + "\n}\n";
}

std::string CMonitor::Metrics() const
{
    std::string text;
    const auto family = [&text](std::string_view name, std::string_view type,
                                std::string_view help) {
        text += "# HELP palaver_relay_" + std::string(name) + ' ' + std::string(help) +
                "\n# TYPE palaver_relay_" + std::string(name) + ' ' + std::string(type) + '\n';
    };
    family("info", "gauge", "The relay's version.");
    text += "palaver_relay_info{version=\"" + LabelValue(m_version) + "\"} 1\n";
    family("start_time_seconds", "gauge", "When the relay started, in seconds since the epoch.");
    text +=
        "palaver_relay_start_time_seconds " + std::to_string(std::uint64_t(StartSeconds())) + '\n';
    family("listening", "gauge", "The addresses the relay listens on.");
    for (const std::string &endpoint : m_counters.Listening())
        text += "palaver_relay_listening{address=\"" + LabelValue(endpoint) + "\"} 1\n";
    // The rows of the cut group are the samples of one family, labelled with their bound; those
    // of the refused group likewise, with their reason.
    std::string_view last;
    for (const CCounterRow &row : kCounterTable) {
        if (!Shown(row))
            continue;
        if (row.m_metric != last)
            family(row.m_metric, row.m_type, row.m_help);
        last = row.m_metric;
        text += "palaver_relay_" + std::string(row.m_metric);
        if (row.m_group == CCounterRow::Group::Cut)
            text += "{bound=\"" + std::string(row.m_name) + "\"}";
        else if (row.m_group == CCounterRow::Group::Refused)
            text += "{reason=\"" + std::string(row.m_name) + "\"}";
        text += ' ' + std::to_string(Figure(row)) + '\n';
    }
    return text;
}
