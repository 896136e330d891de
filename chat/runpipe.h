#pragma once

// A relay run copied into the kernel once, from which every connection that can send it at once
// takes its bytes without copying them again. The fan-out (CFanout) loads each large run once and
// Sends it to the descriptor of every session with nothing queued; the session is told what part
// went (CSocket::DirectSent) and sends the rest from the run's own buffer.

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <vector>

namespace CChat {

/// The bytes of one run in a pipe; each Send duplicates them into a second pipe (tee: page
/// references, no copy) and moves those to the socket (splice). Everything runs on the I/O thread
/// that owns it. Without pipes to be had (descriptors, the system's pipe buffer limits) Load says
/// no and the caller writes the run as usual.
class CRunPipe
{
public:
    /// I/O thread: holds nothing yet; the pipes are opened at the first Load.
    CRunPipe();
    CRunPipe(const CRunPipe &) = delete;
    CRunPipe &operator=(const CRunPipe &) = delete;
    /// Owner's thread: closes the pipes.
    ~CRunPipe();

    /// I/O thread: copies run into the pipe for the Sends that follow; false when it cannot.
    bool Load(const std::vector<char> &run);
    /// I/O thread, while loaded: sends the run on the non-blocking TCP socket without copying it.
    /// Returns how many of its first bytes the socket took: all of them, fewer once the socket's
    /// buffer is full, or none; error is set when sending failed.
    std::size_t Send(int socket, boost::system::error_code &error);
    /// I/O thread: drops the run.
    void Unload();

private:
    bool Open();
    bool Drain(int pipe, std::size_t bytes);
    void Disable();
    void Close();

    int m_run[2] = {-1, -1};
    int m_copy[2] = {-1, -1};
    int m_null = -1; // /dev/null, where unsent bytes are dropped
    std::size_t m_size = 0;
    bool m_unavailable = false;
};

} // namespace CChat
