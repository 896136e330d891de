#pragma once

// The printer of palaver-relay: a thread of its own that writes the lines the server's I/O
// threads hand over to stdout, one per line in the locale's multibyte encoding. The I/O threads
// only copy a received payload's bytes; formatting happens here. A session whose lines pile up
// while stdout is slow is read no more until the printer has caught up (CLinkBrake).

#include "diagnostics.h"

#include "chat/server.h"
#include "lines/linebacklog.h"
#include "lines/linkbrake.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/shared_ptr.hpp>

#include <csignal>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CPrinter
{
public:
    /// Sent to the printer thread to break off a write to stdout that blocks when the relay
    /// stops. The printer installs a handler that does nothing; main keeps it blocked in every
    /// other thread.
    static constexpr int kInterruptSignal = SIGUSR2;

    /// A line waiting for the printer thread: a received payload is formatted there, so the I/O
    /// thread only copies its bytes.
    struct CLine
    {
        std::wstring m_text; // the address of a received payload, or the whole line
        std::vector<char> m_payload;
        bool m_receive = false;
        std::size_t m_cost = 0; // the memory it holds until it is printed (Cost)
    };

    /// Main thread: starts the printer thread, which writes to lines; the sessions of server
    /// are held back while their lines pile up. A drop at the stop is said on diagnostics.
    CPrinter(std::FILE *lines, CChat::CServer &server, const CDiagnostics &diagnostics);
    CPrinter(const CPrinter &) = delete;
    CPrinter &operator=(const CPrinter &) = delete;
    /// Main thread: Finish; the process ends if the printer is stuck (see Finish).
    ~CPrinter();

    /// Any thread: whether lines is the null device, whose lines are not worth formatting.
    bool Discards() const { return m_discard; }

    /// I/O thread: queues a line for the printer. A session (from) whose lines fill the
    /// printer's backlog is paused; its line still goes.
    void Print(CLine line, const boost::asio::ip::tcp::socket *from = nullptr);
    /// I/O thread: the same for the line of a received payload whose frame (of frameBytes) is
    /// yet to be delivered: it is counted (and its session paused) now, and held on this
    /// thread until Deliver.
    void Stage(CLine line, const boost::asio::ip::tcp::socket &from, std::size_t frameBytes);
    /// I/O thread: whether this thread holds staged lines.
    static bool Staged() { return !t_staged.empty(); }
    /// I/O thread: under the print lock, the staged lines of the frames of a run of runBytes
    /// (the frames this thread staged since its last run, oldest first) are queued, and then
    /// passOn delivers the run: as every run with lines takes that lock, the lines follow the
    /// delivery order.
    void Deliver(std::size_t runBytes, const std::function<void()> &passOn);

    /// Main thread: nothing more is queued (a line that comes now is counted as dropped), the
    /// backlog holds no session back any more, and the server stops and joins its I/O threads.
    void Shut();
    /// Main thread, after Shut: ends the printer thread. Lines still unprinted get a short time
    /// to reach stdout; whatever has not reached it then (stdout is a pipe nobody reads, a
    /// terminal that is held) is dropped and counted on diagnostics, once. Returns in well under
    /// a second in every state; false if the printer is stuck in a write that kInterruptSignal
    /// cannot end (the printer must then not be destroyed: the process ends instead).
    bool Finish();

private:
    // A received payload's line held on its I/O thread until the run with its frame is
    // delivered, with the bytes of that frame.
    struct CStagedLine
    {
        CLine m_line;
        std::size_t m_frameBytes = 0;
    };

    static std::size_t Cost(const CLine &line);
    void Run();
    std::size_t WriteLines(const std::string &text);

    std::FILE *const m_lines;
    const bool m_discard;
    const CDiagnostics &m_diagnostics;

    // Each I/O thread's lines of the frames it broadcast whose runs are not delivered yet.
    static thread_local std::deque<CStagedLine> t_staged;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_ended;
    std::vector<CLine> m_queue;
    // The lines queued or being printed; a session whose lines pile up is read no more until
    // the printer has caught up.
    CLineBacklog m_unprinted;
    CLinkBrake<CChat::CServer> m_brake;
    bool m_closed = false;           // the relay is stopping: nothing more is queued
    bool m_stop = false;             // the printer ends once the queue is empty
    bool m_done = false;             // the printer thread has returned
    std::size_t m_printing = 0;      // lines of the burst the printer is writing
    std::size_t m_dropped = 0;       // lines the stop left unprinted
    std::atomic<bool> m_drop{false}; // the printer gives up the burst it writes
    bool m_dropReported = false;
    std::thread m_thread;
};
