#pragma once

// The openssl command-line tool as the other end of a room with a key: `s_client` joining our
// server, `s_server` taking our client. Its standard input is what it sends, its standard output
// what it received (the TLS details it prints around that are searched past). Every read has a
// deadline; the process is ended, by its own pid, when the object goes.

#include "peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

extern char **environ;

namespace PalaverTest {

class COpensslTool
{
public:
    /// openssl with args; Running() is false if it could not be started.
    explicit COpensslTool(const std::vector<std::string> &args)
    {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0)
            return;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> all{"openssl"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &arg : all)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&m_pid, "openssl", &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        m_stdin = in[1];
        m_stdout = out[0];
    }

    COpensslTool(const COpensslTool &) = delete;
    COpensslTool &operator=(const COpensslTool &) = delete;

    ~COpensslTool()
    {
        CloseInput();
        if (m_stdout >= 0)
            ::close(m_stdout);
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    /// The arguments that make the tool speak the room's TLS with the key (hex).
    static std::vector<std::string> RoomArgs(const std::string &hexKey)
    {
        return {"-tls1_3",
                "-psk",
                hexKey,
                "-psk_identity",
                "palaver",
                "-ciphersuites",
                "TLS_AES_128_GCM_SHA256"};
    }

    bool Running() const { return m_pid > 0; }

    /// Writes every byte to its standard input.
    bool Send(const Bytes &bytes)
    {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::write(m_stdin, bytes.data() + sent, bytes.size() - sent);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            sent += std::size_t(n);
        }
        return true;
    }

    void CloseInput()
    {
        if (m_stdin >= 0)
            ::close(m_stdin);
        m_stdin = -1;
    }

    /// Reads its output until it contains wanted; false on timeout or its end.
    bool WaitOutput(const Bytes &wanted,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (std::search(m_output.begin(), m_output.end(), wanted.begin(), wanted.end()) !=
                m_output.end())
                return true;
            if (!ReadSome(deadline))
                return false;
        }
    }

    /// Whether the process has ended by the deadline (its output read meanwhile).
    bool WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (ReadSome(deadline)) {
        }
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return true;
            }
            ::poll(nullptr, 0, 5);
        }
        return false;
    }

    const Bytes &Output() const { return m_output; }

    /// A loopback port that was free a moment ago (for s_server, which does not say which port
    /// it took when quiet).
    static std::uint16_t FreePort()
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        std::uint16_t port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            port = ntohs(address.sin_port);
        ::close(fd);
        return port;
    }

private:
    // False once the deadline has passed or the output has ended.
    bool ReadSome(std::chrono::steady_clock::time_point deadline)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || m_stdout < 0)
            return false;
        pollfd p{m_stdout, POLLIN, 0};
        const int ready = ::poll(&p, 1, int(left.count()));
        if (ready < 0 && errno == EINTR)
            return true;
        if (ready <= 0)
            return false;
        char buffer[65536];
        const ssize_t got = ::read(m_stdout, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            return true;
        if (got <= 0)
            return false;
        m_output.insert(m_output.end(), buffer, buffer + got);
        return true;
    }

    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    Bytes m_output;
};

} // namespace PalaverTest
