#pragma once

// A Redis of the test's own on loopback that the test scripts: it speaks enough of the
// protocol to be a channel (SUBSCRIBE, PUBLISH, PING) and a history beside it as a relay with
// --history uses it (SCRIPT LOAD, then EVALSHA for a publish and EVAL for the read: the runs
// kept in order with ids "1-0", "2-0"..., published tagged), and at each command, or as soon as a
// connection is accepted, the script may answer whatever it likes instead, and may stream
// bytes after that answer until the peer closes. It runs on a thread of its own, with a poll
// loop that ends when the fake is destroyed (or after kLifetime at the latest).
//
// Connections are numbered from 0 in accept order. A relay opens two at a time (one that
// publishes, one that subscribes) and opens both again after every cut, so connection n
// belongs to the relay's round n / 2 (with --history, a third one reads the history once the
// subscription is confirmed).

#include "tests/chat/peer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace PalaverTest {

/// What the fake sends: bytes once, then (if not empty) repeat again and again until the
/// peer closes or kStreamCap bytes have gone; forward: a PUBLISH still reaches the
/// subscribers as Redis would send it; toSubscribers: sent to every subscribed connection too.
struct CFakeAnswer
{
    CFakeAnswer(std::string bytes,
                std::string repeat = {},
                bool forward = false,
                std::string toSubscribers = {})
        : m_bytes(std::move(bytes))
        , m_repeat(std::move(repeat))
        , m_forward(forward)
        , m_toSubscribers(std::move(toSubscribers))
    {
    }

    std::string m_bytes;
    std::string m_repeat;
    bool m_forward = false;
    std::string m_toSubscribers;
};

/// RESP encodings of what Redis sends.
inline std::string RespBulk(const std::string &text)
{
    return "$" + std::to_string(text.size()) + "\r\n" + text + "\r\n";
}
inline std::string
RespPush(const std::string &kind, const std::string &channel, const std::string &last)
{
    return "*3\r\n" + RespBulk(kind) + RespBulk(channel) + last;
}
inline std::string RespSubscribed(const std::string &channel)
{
    return RespPush("subscribe", channel, ":1\r\n");
}
inline std::string RespMessage(const std::string &channel, const std::string &message)
{
    return RespPush("message", channel, RespBulk(message));
}
/// A message as a relay with --history publishes it: the tag, the id's length, the id, the run.
inline std::string TaggedRun(const std::string &id, const std::string &run)
{
    return std::string(4, '\xff') + char(id.size()) + id + run;
}
/// What SCRIPT LOAD answers here.
inline const std::string kFakeSha(40, 'a');

class CFakeRedis
{
public:
    /// Each hook gets the connection's number; nothing means: answer as Redis would.
    struct CScript
    {
        std::function<std::optional<CFakeAnswer>(int connection)> m_onConnect;
        std::function<std::optional<CFakeAnswer>(int connection, const std::string &channel)>
            m_onSubscribe;
        /// A PUBLISH's message, or the run of an EVALSHA.
        std::function<std::optional<CFakeAnswer>(int connection, const std::string &message)>
            m_onPublish;
        /// SCRIPT LOAD, and the EVAL that reads the history.
        std::function<std::optional<CFakeAnswer>(int connection)> m_onScript;
        std::function<std::optional<CFakeAnswer>(int connection)> m_onRead;
    };

    /// What became of one connection.
    struct CConnection
    {
        bool m_streamed = false;  // a repeat was started on it
        bool m_closed = false;    // the peer closed it (or reset it)
        std::uint64_t m_sent = 0; // bytes the peer's side took
        std::uint64_t m_publishes = 0;
    };

    static constexpr std::uint64_t kStreamCap = 4ull << 30;
    static constexpr auto kLifetime = std::chrono::seconds(120);

    explicit CFakeRedis(CScript script)
        : m_script(std::move(script))
    {
        ::fcntl(m_listener.Fd(), F_SETFL, O_NONBLOCK);
        m_thread = std::thread([this] { Run(); });
    }
    CFakeRedis(const CFakeRedis &) = delete;
    CFakeRedis &operator=(const CFakeRedis &) = delete;
    ~CFakeRedis()
    {
        m_stop = true;
        m_thread.join();
        for (auto &link : m_links)
            if (link.m_fd >= 0)
                ::close(link.m_fd);
    }

    std::string Url(const std::string &channel) const
    {
        return "redis://127.0.0.1:" + std::to_string(m_listener.Port()) + "/" + channel;
    }

    /// A copy of what each connection accepted so far went through.
    std::vector<CConnection> Connections() const
    {
        std::lock_guard lock(m_mutex);
        std::vector<CConnection> connections;
        for (const auto &link : m_links)
            connections.push_back(link.m_state);
        return connections;
    }

private:
    struct CLink
    {
        int m_fd = -1;
        int m_number = 0;
        std::string m_in;
        std::string m_out;
        std::string m_repeat;
        std::string m_channel; // subscribed to, when not empty
        CConnection m_state;
    };

    void Run()
    {
        const auto end = std::chrono::steady_clock::now() + kLifetime;
        while (!m_stop && std::chrono::steady_clock::now() < end) {
            std::vector<pollfd> polls{{m_listener.Fd(), POLLIN, 0}};
            {
                std::lock_guard lock(m_mutex);
                for (const auto &link : m_links)
                    polls.push_back({link.m_fd, short(POLLIN | (Wants(link) ? POLLOUT : 0)), 0});
            }
            if (::poll(polls.data(), polls.size(), 10) <= 0)
                continue;
            std::lock_guard lock(m_mutex);
            if (polls[0].revents & POLLIN)
                Accept();
            for (std::size_t i = 1; i < polls.size(); ++i) {
                CLink &link = m_links[i - 1];
                if (link.m_fd < 0)
                    continue;
                if (polls[i].revents & (POLLIN | POLLHUP | POLLERR))
                    Read(link);
                if (link.m_fd >= 0 && Wants(link))
                    Write(link);
            }
        }
    }

    static bool Wants(const CLink &link)
    {
        return link.m_fd >= 0 && (!link.m_out.empty() || !link.m_repeat.empty());
    }

    void Accept()
    {
        const int fd = ::accept4(m_listener.Fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        CLink &link = m_links.emplace_back();
        link.m_fd = fd;
        link.m_number = int(m_links.size()) - 1;
        if (m_script.m_onConnect)
            if (auto answer = m_script.m_onConnect(link.m_number))
                Answer(link, *answer);
    }

    void Read(CLink &link)
    {
        char chunk[65536];
        const ssize_t got = ::recv(link.m_fd, chunk, sizeof chunk, 0);
        if (got <= 0) {
            if (got < 0 && errno == EAGAIN)
                return;
            return Close(link);
        }
        link.m_in.append(chunk, std::size_t(got));
        while (auto command = Command(link.m_in))
            Execute(link, *command);
    }

    void Write(CLink &link)
    {
        while (link.m_out.size() < 256 * 1024 && !link.m_repeat.empty() &&
               link.m_state.m_sent + link.m_out.size() < kStreamCap)
            link.m_out += link.m_repeat;
        if (link.m_out.empty())
            return;
        const ssize_t sent = ::send(link.m_fd, link.m_out.data(), link.m_out.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno != EAGAIN)
                Close(link);
            return;
        }
        link.m_state.m_sent += std::uint64_t(sent);
        link.m_out.erase(0, std::size_t(sent));
        if (link.m_state.m_sent >= kStreamCap)
            link.m_repeat.clear();
    }

    void Close(CLink &link)
    {
        ::close(link.m_fd);
        link.m_fd = -1;
        link.m_state.m_closed = true;
        link.m_out.clear();
        link.m_repeat.clear();
    }

    void Answer(CLink &link, const CFakeAnswer &answer)
    {
        link.m_out += answer.m_bytes;
        if (!answer.m_toSubscribers.empty())
            for (auto &other : m_links)
                if (other.m_fd >= 0 && !other.m_channel.empty())
                    other.m_out += answer.m_toSubscribers;
        if (!answer.m_repeat.empty()) {
            link.m_repeat = answer.m_repeat;
            link.m_state.m_streamed = true;
        }
    }

    // One command (an array of bulk strings) off the front of in, once it is there whole.
    static std::optional<std::vector<std::string>> Command(std::string &in)
    {
        std::size_t at = 0;
        const auto line = [&]() -> std::optional<std::string> {
            const auto end = in.find("\r\n", at);
            if (end == std::string::npos)
                return std::nullopt;
            std::string text = in.substr(at, end - at);
            at = end + 2;
            return text;
        };
        const auto head = line();
        if (!head || head->empty() || (*head)[0] != '*')
            return std::nullopt;
        std::vector<std::string> args;
        for (long count = std::stol(head->substr(1)); count > 0; --count) {
            const auto size = line();
            if (!size || size->empty() || (*size)[0] != '$')
                return std::nullopt;
            const std::size_t length = std::stoul(size->substr(1));
            if (in.size() < at + length + 2)
                return std::nullopt;
            args.push_back(in.substr(at, length));
            at += length + 2;
        }
        in.erase(0, at);
        return args;
    }

    void Execute(CLink &link, const std::vector<std::string> &args)
    {
        const std::string name = args.empty() ? "" : args[0];
        if (name == "SUBSCRIBE" && args.size() == 2) {
            if (m_script.m_onSubscribe)
                if (auto answer = m_script.m_onSubscribe(link.m_number, args[1]))
                    return Answer(link, *answer);
            link.m_channel = args[1];
            link.m_out += RespSubscribed(args[1]);
        } else if (name == "PUBLISH" && args.size() == 3) {
            ++link.m_state.m_publishes;
            std::optional<CFakeAnswer> answer;
            if (m_script.m_onPublish)
                answer = m_script.m_onPublish(link.m_number, args[2]);
            int receivers = 0;
            if (!answer || answer->m_forward)
                for (auto &other : m_links)
                    if (other.m_fd >= 0 && other.m_channel == args[1]) {
                        other.m_out += RespMessage(args[1], args[2]);
                        ++receivers;
                    }
            if (answer)
                return Answer(link, *answer);
            link.m_out += ":" + std::to_string(receivers) + "\r\n";
        } else if (name == "SCRIPT" && args.size() == 3 && args[1] == "LOAD") {
            if (m_script.m_onScript)
                if (auto answer = m_script.m_onScript(link.m_number))
                    return Answer(link, *answer);
            link.m_out += RespBulk(kFakeSha);
        } else if (name == "EVALSHA" && args.size() == 11 && args[1] == kFakeSha) {
            // sha 2 key index channel frames bytes N B run
            ++link.m_state.m_publishes;
            std::optional<CFakeAnswer> answer;
            if (m_script.m_onPublish)
                answer = m_script.m_onPublish(link.m_number, args[10]);
            if (answer && !answer->m_forward)
                return Answer(link, *answer);
            const std::string id = std::to_string(m_runs.size() + 1) + "-0";
            m_runs.push_back(args[10]);
            for (auto &other : m_links)
                if (other.m_fd >= 0 && other.m_channel == args[5])
                    other.m_out += RespMessage(args[5], TaggedRun(id, args[10]));
            if (answer)
                return Answer(link, *answer);
            link.m_out += RespBulk(id);
        } else if (name == "EVAL" && args.size() == 6) {
            // script 1 key N B: the newest runs, at most N of them
            if (m_script.m_onRead)
                if (auto answer = m_script.m_onRead(link.m_number))
                    return Answer(link, *answer);
            const std::size_t most = std::min<std::size_t>(std::stoul(args[4]), m_runs.size());
            link.m_out += "*" + std::to_string(2 * most) + "\r\n";
            for (std::size_t i = m_runs.size(); i > m_runs.size() - most; --i)
                link.m_out += RespBulk(std::to_string(i) + "-0") + RespBulk(m_runs[i - 1]);
        } else if (name == "PING") {
            link.m_out += "+PONG\r\n";
        } else {
            link.m_out += "-ERR unknown command '" + name + "'\r\n";
        }
    }

    const CScript m_script;
    CListenSocket m_listener;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<CLink> m_links;      // every connection accepted, by number
    std::vector<std::string> m_runs; // the history's runs, the one of id "n-0" at n - 1
    std::thread m_thread;
};

} // namespace PalaverTest
