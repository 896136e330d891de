#pragma once

// A redis-server of the test's own on a free loopback port (nothing saved, nothing appended),
// stopped by its pid and started again on the same port; and a raw client that speaks RESP over
// a plain socket, to subscribe or publish beside the relays.
//
// The port lies below the kernel's ephemeral range: while the server is stopped, a port from
// that range can be taken by any parallel test's listener or outgoing connection (or by the
// relay's own retries connecting to itself), and the restart could not bind it.

#include "relay_process.h"
#include "tests/chat/peer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace PalaverTest {

inline constexpr const char *kRedisServer = "/usr/bin/redis-server";

/// One reply: +simple, -error, :integer, $bulk (m_text) or *array (m_items); '\0' for none.
struct CRespReply
{
    char m_type = '\0';
    std::string m_text;
    std::vector<CRespReply> m_items;
};

class CRespClient
{
public:
    explicit CRespClient(std::uint16_t port)
        : m_peer(CPeer::Connect(port))
    {
    }

    bool Valid() const { return m_peer.Valid(); }

    bool Send(const std::vector<std::string> &args)
    {
        std::string command = "*" + std::to_string(args.size()) + "\r\n";
        for (const auto &arg : args)
            command += "$" + std::to_string(arg.size()) + "\r\n" + arg + "\r\n";
        return m_peer.Send(command.data(), command.size());
    }

    /// The next reply; none within the timeout (or a malformed one).
    CRespReply Read(std::chrono::milliseconds timeout = 5s)
    {
        CRespReply reply;
        const auto line = Line(timeout);
        if (!line || line->empty())
            return reply;
        const char type = (*line)[0];
        const std::string rest = line->substr(1);
        if (type == '$' || type == '*') {
            const long long count = std::stoll(rest);
            if (type == '$' && count >= 0) {
                const auto bytes = m_peer.Read(std::size_t(count) + 2, timeout);
                if (!bytes)
                    return reply;
                reply.m_text.assign(bytes->begin(), bytes->end() - 2);
            }
            for (long long i = 0; type == '*' && i < count; ++i) {
                reply.m_items.push_back(Read(timeout));
                if (!reply.m_items.back().m_type)
                    return {};
            }
        } else {
            reply.m_text = rest;
        }
        reply.m_type = type;
        return reply;
    }

    /// A command and its reply.
    CRespReply Call(const std::vector<std::string> &args)
    {
        return Send(args) ? Read() : CRespReply();
    }

    /// Whether nothing comes for time.
    bool Quiet(std::chrono::milliseconds time) { return m_peer.Quiet(time); }

private:
    // A line without its "\r\n".
    std::optional<std::string> Line(std::chrono::milliseconds timeout)
    {
        std::string line;
        while (!line.ends_with("\r\n")) {
            const auto byte = m_peer.Read(1, timeout);
            if (!byte)
                return std::nullopt;
            line += (*byte)[0];
        }
        line.resize(line.size() - 2);
        return line;
    }

    CPeer m_peer;
};

class CRedisServer
{
public:
    static bool Available() { return ::access(kRedisServer, X_OK) == 0; }

    /// Started on a free loopback port, with extra options after ours (later ones win); Port()
    /// is 0 if it did not answer in time. With a password, its configuration file (which the
    /// test writes) has requirepass set to it.
    explicit CRedisServer(std::vector<std::string> extra = {}, std::string password = {})
        : m_port(FreePort())
        , m_extra(std::move(extra))
        , m_password(std::move(password))
    {
        if (!m_password.empty())
            std::ofstream(m_config) << "requirepass " << m_password << "\n";
        Start();
    }
    CRedisServer(const CRedisServer &) = delete;
    CRedisServer &operator=(const CRedisServer &) = delete;
    ~CRedisServer()
    {
        Stop();
        ::unlink(m_log.c_str());
        ::unlink(m_config.c_str());
    }

    /// Starts it (again) on its port and waits until it answers PING.
    bool Start()
    {
        std::vector<std::string> args{
            "--port", std::to_string(m_port), "--bind", "127.0.0.1",  "--save",
            "",       "--appendonly",         "no",     "--loglevel", "warning"};
        if (!m_password.empty())
            args.insert(args.begin(), m_config);
        args.insert(args.end(), m_extra.begin(), m_extra.end());
        m_process = std::make_unique<CRelayProcess>(std::move(args),
                                                    CRelayChild{.m_environment = {},
                                                                .m_descriptors = 0,
                                                                .m_linesTo = m_log.c_str(),
                                                                .m_program = kRedisServer});
        for (int round = 0; round < 250; ++round) {
            CRespClient client(m_port);
            if (client.Valid() && !m_password.empty())
                client.Call({"AUTH", m_password});
            if (client.Valid() && client.Call({"PING"}).m_text == "PONG")
                return true;
            std::this_thread::sleep_for(20ms);
        }
        std::ifstream log(m_log);
        m_failure.assign(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
        m_port = 0;
        return false;
    }

    /// What the server printed when it last failed to start.
    const std::string &Failure() const { return m_failure; }

    /// SIGTERM and the wait for its end: every client's connection closes.
    void Stop()
    {
        if (m_process)
            m_process->Stop();
        m_process.reset();
    }

    /// SIGSTOP: it holds every connection open and answers nothing; SIGCONT goes on.
    void Signal(int signal) const
    {
        if (m_process)
            m_process->Signal(signal);
    }

    std::uint16_t Port() const { return m_port; }
    std::string Url(const std::string &channel) const
    {
        return "redis://127.0.0.1:" + std::to_string(m_port) + "/" + channel;
    }

private:
    static std::uint16_t FreePort()
    {
        unsigned low = 32768;
        unsigned high = 60999;
        std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
        // Ports 10000 up to the ephemeral range; above it where the range starts too low.
        const unsigned first = low > 11024 ? 10000 : std::min(high + 1, 65000u);
        const unsigned last = low > 11024 ? low - 1 : 65535;
        std::mt19937 random(std::random_device{}());
        std::uniform_int_distribution<unsigned> pick(first, last);
        for (int round = 0; round < 100; ++round) {
            const auto port = static_cast<std::uint16_t>(pick(random));
            if (CListenSocket socket("127.0.0.1", port); socket.Valid())
                return port;
        }
        return CListenSocket().Port();
    }

    std::uint16_t m_port;
    const std::vector<std::string> m_extra;
    std::string m_log = "/tmp/palaver-redis-" + std::to_string(::getpid()) + "-" +
                        std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".log";
    std::string m_password;
    std::string m_config = "/tmp/palaver-redis-" + std::to_string(::getpid()) + "-" +
                           std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".conf";
    std::string m_failure;
    std::unique_ptr<CRelayProcess> m_process;
};

} // namespace PalaverTest
