#pragma once

// One palaver-relay child (or another of the project's programs) for the end-to-end tests:
// its stdout and stderr on pipes read with deadlines, environment variables of its own, a
// descriptor limit, and the endpoints its listening lines name.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char **environ;

namespace PalaverTest {

using namespace std::chrono_literals;

/// Lines of one pipe, read with deadlines.
class CPipeLines
{
public:
    /// keep: All can give every line read, not only those still to come.
    explicit CPipeLines(int fd, bool keep = false)
        : m_fd(fd)
        , m_keep(keep)
    {
    }
    CPipeLines(const CPipeLines &) = delete;
    CPipeLines &operator=(const CPipeLines &) = delete;
    ~CPipeLines()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    /// The next line without its '\n'; nothing on timeout or at the end of the pipe.
    std::optional<std::string> Next(std::chrono::milliseconds timeout = 5s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (const auto end = m_buffer.find('\n'); end != std::string::npos) {
                std::string line = m_buffer.substr(0, end);
                if (m_keep)
                    m_read.append(m_buffer, 0, end + 1);
                m_buffer.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (m_fd < 0 || left.count() <= 0)
                return std::nullopt;
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0)
                continue;
            char chunk[4096];
            const ssize_t got = ::read(m_fd, chunk, sizeof chunk);
            if (got <= 0) {
                ::close(m_fd);
                m_fd = -1;
                continue;
            }
            m_buffer.append(chunk, std::size_t(got));
        }
    }

    /// Lines until one equals wanted; false if it does not come in time.
    bool Until(const std::string &wanted,
               std::vector<std::string> *seen = nullptr,
               std::chrono::milliseconds timeout = 10s)
    {
        return UntilLine([&wanted](const std::string &line) { return line == wanted; }, seen,
                         timeout);
    }

    /// Lines until one matches pattern (whole line); the match, or nothing in time.
    std::optional<std::smatch> Until(const std::regex &pattern,
                                     std::vector<std::string> *seen = nullptr,
                                     std::chrono::milliseconds timeout = 10s)
    {
        std::smatch match;
        if (UntilLine(
                [&](const std::string &line) { return std::regex_match(line, match, pattern); },
                seen, timeout))
            return match;
        return std::nullopt;
    }

    /// Everything left once the writer has gone.
    std::string Rest(std::chrono::milliseconds timeout = 5s)
    {
        std::string rest;
        while (const auto line = Next(timeout))
            rest += *line + '\n';
        return rest + m_buffer;
    }

    /// Everything the pipe carried once the writer has gone, the lines read before included
    /// when kept.
    std::string All(std::chrono::milliseconds timeout = 5s)
    {
        while (Next(timeout)) {
        }
        return m_read + m_buffer;
    }

private:
    // Lines until found(line), which is handed the line a match of Until refers to.
    template<typename Found>
    bool UntilLine(Found found, std::vector<std::string> *seen, std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto line = Next(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()));
            if (!line)
                return false;
            if (seen)
                seen->push_back(*line);
            m_last = *line;
            if (found(m_last))
                return true;
        }
        return false;
    }

    int m_fd;
    const bool m_keep;
    std::string m_read; // the lines Next has returned, when kept
    std::string m_buffer;
    std::string m_last; // the line a match of Until refers to
};

/// How the relay child is started, besides its arguments.
struct CRelayChild
{
    std::vector<std::string> m_environment; // added to this process's ("NAME=value")
    rlim_t m_descriptors = 0;               // its descriptor limit; 0: this process's
    rlim_t m_fileSize = 0;                  // its file size limit; 0: this process's
    const char *m_linesTo = nullptr;        // a file for stdout instead of the pipe of Out()
    const char *m_program = PALAVER_RELAY;  // the program, given its args
    bool m_journalStream = false;           // JOURNAL_STREAM names its stderr, as the journal's
};

class CRelayProcess
{
public:
    /// Runs the relay with args, started as child says.
    explicit CRelayProcess(std::vector<std::string> args, CRelayChild child = {})
    {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            return;
        // The device and inode of the pipe that becomes the child's stderr.
        struct stat errStatus
        {
        };
        if (child.m_journalStream && ::fstat(err[1], &errStatus) == 0)
            child.m_environment.push_back("JOURNAL_STREAM=" + std::to_string(errStatus.st_dev) +
                                          ":" + std::to_string(errStatus.st_ino));
        // Built before the fork: the child only calls what is safe there.
        std::vector<char *> argv{const_cast<char *>(child.m_program)};
        for (auto &arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::vector<char *> envp;
        // A variable of the child's own replaces this process's of the same name.
        for (char **variable = environ; *variable; ++variable) {
            const std::string_view entry(*variable);
            const std::string_view name = entry.substr(0, entry.find('=') + 1);
            if (std::none_of(child.m_environment.begin(), child.m_environment.end(),
                             [name](const std::string &own) { return own.starts_with(name); }))
                envp.push_back(*variable);
        }
        for (auto &variable : child.m_environment)
            envp.push_back(variable.data());
        envp.push_back(nullptr);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(child.m_linesTo ? ::open(child.m_linesTo, O_WRONLY | O_CREAT | O_TRUNC, 0600)
                                   : out[1],
                   1);
            ::dup2(err[1], 2);
            if (child.m_descriptors) {
                const rlimit limit{child.m_descriptors, child.m_descriptors};
                ::setrlimit(RLIMIT_NOFILE, &limit);
            }
            if (child.m_fileSize) {
                const rlimit limit{child.m_fileSize, child.m_fileSize};
                ::setrlimit(RLIMIT_FSIZE, &limit);
            }
            ::execve(child.m_program, argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        m_out = std::make_unique<CPipeLines>(out[0]);
        m_err = std::make_unique<CPipeLines>(err[0], true);
    }
    CRelayProcess(const CRelayProcess &) = delete;
    CRelayProcess &operator=(const CRelayProcess &) = delete;
    ~CRelayProcess()
    {
        if (m_pid > 0 && !m_status) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    /// The port of the next stderr line "palaver-relay: <what> on <address>:PORT", address as
    /// the relay writes it ("127.0.0.1", "[::1]"); 0 if none comes in time.
    std::uint16_t WaitFor(const std::string &what, const std::string &address)
    {
        std::string escaped;
        for (const char ch : address) {
            if (std::string("[].").find(ch) != std::string::npos)
                escaped += '\\';
            escaped += ch;
        }
        const std::regex line("palaver-relay: " + what + " on " + escaped + ":([0-9]+)");
        const auto match = m_err->Until(line);
        return match ? std::uint16_t(std::stoi((*match)[1])) : 0;
    }
    std::uint16_t WaitListening(const std::string &address = "127.0.0.1")
    {
        return WaitFor("listening", address);
    }
    std::uint16_t WaitMonitor(const std::string &address = "127.0.0.1")
    {
        return WaitFor("monitor listening", address);
    }

    void Signal(int signal) const { ::kill(m_pid, signal); }

    /// The exit status once the process has ended; nothing if it runs past the timeout.
    std::optional<int> Wait(std::chrono::milliseconds timeout = 10s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!m_status) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid)
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            else if (std::chrono::steady_clock::now() >= deadline)
                break;
            else
                std::this_thread::sleep_for(2ms);
        }
        return m_status;
    }

    /// SIGTERM, then the exit status.
    std::optional<int> Stop()
    {
        Signal(SIGTERM);
        return Wait();
    }

    CPipeLines &Out() { return *m_out; }
    CPipeLines &Err() { return *m_err; }

private:
    pid_t m_pid = -1;
    std::optional<int> m_status;
    std::unique_ptr<CPipeLines> m_out;
    std::unique_ptr<CPipeLines> m_err;
};

} // namespace PalaverTest
