#include "chat/runpipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace CChat {

namespace {

// Pipes hold a whole run: at least the longest run the server builds.
constexpr std::size_t kPipeBytes = 1024 * 1024;

bool OpenPipe(int (&ends)[2])
{
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0)
        return false;
    if (::fcntl(ends[1], F_SETPIPE_SZ, int(kPipeBytes)) >= int(kPipeBytes))
        return true;
    // Past the system's pipe buffer limits, or an older kernel.
    ::close(ends[0]);
    ::close(ends[1]);
    ends[0] = ends[1] = -1;
    return false;
}

void ClosePipe(int (&ends)[2])
{
    for (int &end : ends)
        if (end >= 0)
            ::close(std::exchange(end, -1));
}

} // namespace

CRunPipe::CRunPipe() = default;

CRunPipe::~CRunPipe()
{
    Close();
}

bool CRunPipe::Load(const std::vector<char> &run)
{
    Unload();
    if (run.empty() || run.size() > kPipeBytes || !Open())
        return false;
    std::size_t copied = 0;
    while (copied < run.size()) {
        const ssize_t n = ::write(m_run[1], run.data() + copied, run.size() - copied);
        if (n > 0) {
            copied += std::size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (!Drain(m_run[0], copied))
                Disable();
            return false;
        }
    }
    m_size = run.size();
    return true;
}

std::size_t CRunPipe::Send(int socket, boost::system::error_code &error)
{
    error.clear();
    if (m_size == 0 || m_run[0] < 0)
        return 0;
    // The copy pipe is empty; it takes references to the run's pages, which stay in the run pipe.
    const ssize_t teed = ::tee(m_run[0], m_copy[1], m_size, SPLICE_F_NONBLOCK);
    if (teed != ssize_t(m_size)) {
        if (teed > 0)
            Drain(m_copy[0], std::size_t(teed));
        return 0;
    }
    std::size_t sent = 0;
    while (sent < m_size) {
        const ssize_t n =
            ::splice(m_copy[0], nullptr, socket, nullptr, m_size - sent, SPLICE_F_NONBLOCK);
        if (n > 0) {
            sent += std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            error.assign(errno, boost::system::system_category());
        break;
    }
    // What the socket did not take is sent from the caller's buffer later.
    if (sent < m_size && !Drain(m_copy[0], m_size - sent))
        Disable();
    return sent;
}

void CRunPipe::Unload()
{
    if (m_size > 0 && m_run[0] >= 0 && !Drain(m_run[0], m_size))
        Disable();
    m_size = 0;
}

bool CRunPipe::Open()
{
    if (m_unavailable)
        return false;
    if (m_run[0] >= 0)
        return true;
    if (OpenPipe(m_run) && OpenPipe(m_copy) &&
        (m_null = ::open("/dev/null", O_WRONLY | O_CLOEXEC)) >= 0)
        return true;
    Disable();
    return false;
}

// Not tried again for this server's run: every run would pay for another failed attempt.
void CRunPipe::Disable()
{
    Close();
    m_unavailable = true;
}

// Empties bytes from the pipe without copying them; false if that failed.
bool CRunPipe::Drain(int pipe, std::size_t bytes)
{
    while (bytes > 0) {
        const ssize_t n = ::splice(pipe, nullptr, m_null, nullptr, bytes, SPLICE_F_NONBLOCK);
        if (n > 0)
            bytes -= std::size_t(n);
        else if (!(n < 0 && errno == EINTR))
            return false;
    }
    return true;
}

void CRunPipe::Close()
{
    ClosePipe(m_run);
    ClosePipe(m_copy);
    if (m_null >= 0)
        ::close(std::exchange(m_null, -1));
}

} // namespace CChat
