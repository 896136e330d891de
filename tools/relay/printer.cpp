#include "printer.h"

#include "lines/chatlines.h"

#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace {

using namespace std::chrono_literals;

// While the printer is this far behind (in memory the lines hold), a session with more than
// kShareUnprinted of them is read no more: a reader that drains stdout slowly, or a peer that
// floods, holds back only the sessions that fill memory; the others are relayed on.
constexpr std::size_t kMaxUnprinted = 16 * 1024 * 1024;
constexpr std::size_t kShareUnprinted = 64 * 1024;
// What the allocator takes beside each block it hands out.
constexpr std::size_t kBlockOverhead = 16;

// The printer writes what it has formatted once it has this much.
constexpr std::size_t kWriteChunk = 256 * 1024;

// When the relay stops, what is unprinted gets this long to reach stdout; then the printer is
// interrupted (as often as needed, for at most kInterruptFor) to drop the rest.
constexpr auto kPrintGrace = 500ms;
constexpr auto kInterruptFor = 250ms;
constexpr auto kInterruptEvery = 10ms;

// Does nothing: installed without SA_RESTART, it only makes a blocked write return.
extern "C" void OnInterrupt(int) {}

// Lines written to /dev/null are not worth formatting.
bool IsNullDevice(std::FILE *file)
{
    struct stat target
    {
    }, null{};
    return file && ::fstat(fileno(file), &target) == 0 && ::stat("/dev/null", &null) == 0 &&
           S_ISCHR(target.st_mode) && target.st_rdev == null.st_rdev;
}

} // namespace

thread_local std::deque<CPrinter::CStagedLine> CPrinter::t_staged;

CPrinter::CPrinter(std::FILE *lines, CChat::CServer &server, const CDiagnostics &diagnostics)
    : m_lines(lines)
    , m_discard(IsNullDevice(lines))
    , m_diagnostics(diagnostics)
    , m_unprinted(kMaxUnprinted, kShareUnprinted)
    , m_brake(server, m_unprinted)
{
    // Before the thread exists, so that it never gets the signal unhandled.
    struct sigaction interrupt
    {
    };
    interrupt.sa_handler = OnInterrupt;
    sigemptyset(&interrupt.sa_mask);
    sigaction(kInterruptSignal, &interrupt, nullptr);
    m_thread = std::thread([this] { Run(); });
}

CPrinter::~CPrinter()
{
    // The thread uses this object until it returns, so it must not be destroyed under it.
    if (!Finish())
        std::_Exit(EXIT_FAILURE);
}

// A line's entry in the queue, its two heap blocks, and its text once formatted.
std::size_t CPrinter::Cost(const CLine &line)
{
    return sizeof(CLine) + 2 * kBlockOverhead + line.m_text.capacity() * sizeof(wchar_t) +
           line.m_payload.capacity() + line.m_text.size() + line.m_payload.size();
}

void CPrinter::Print(CLine line, const boost::asio::ip::tcp::socket *from)
{
    line.m_cost = Cost(line);
    std::lock_guard lock(m_mutex);
    if (m_closed) { // the relay is stopping: nothing more is queued
        ++m_dropped;
        return;
    }
    m_brake.Admit(line.m_cost, from);
    m_queue.push_back(std::move(line));
    if (m_queue.size() == 1)
        m_wake.notify_one();
}

void CPrinter::Stage(CLine line, const boost::asio::ip::tcp::socket &from, std::size_t frameBytes)
{
    line.m_cost = Cost(line);
    m_brake.Admit(line.m_cost, &from);
    t_staged.push_back({std::move(line), frameBytes});
}

void CPrinter::Deliver(std::size_t runBytes, const std::function<void()> &passOn)
{
    std::lock_guard lock(m_mutex);
    const bool wasEmpty = m_queue.empty();
    for (std::size_t taken = 0; !t_staged.empty() && taken < runBytes; t_staged.pop_front()) {
        taken += t_staged.front().m_frameBytes;
        if (m_closed)
            ++m_dropped;
        else
            m_queue.push_back(std::move(t_staged.front().m_line));
    }
    if (wasEmpty && !m_queue.empty())
        m_wake.notify_one();
    passOn();
}

void CPrinter::Shut()
{
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    m_brake.Shut();
}

// The printer thread: formats what has been queued and writes it in large writes (one per
// kWriteChunk formatted), so lines reach stdout as soon as they come but a burst costs a few
// writes, not one per line, and a stop finds what has been formatted already written.
void CPrinter::Run()
{
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, kInterruptSignal);
    pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);

    std::vector<CLine> lines;
    std::string text;
    std::vector<std::size_t> ends; // where each line of text ends
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return !m_queue.empty() || m_stop; });
            if (m_queue.empty()) {
                m_done = true;
                m_ended.notify_all();
                return;
            }
            lines.swap(m_queue);
            m_printing = lines.size();
        }
        std::size_t whole = 0; // lines of the burst written whole
        std::size_t cost = 0;  // of the lines formatted and not yet written
        const auto write = [&] {
            const std::size_t written = WriteLines(text);
            whole +=
                std::size_t(std::upper_bound(ends.begin(), ends.end(), written) - ends.begin());
            text.clear();
            ends.clear();
            m_unprinted.Shown(cost);
            cost = 0;
        };
        for (const auto &line : lines) {
            if (m_drop)
                break;
            cost += line.m_cost;
            text += ChatLines::LocaleText(
                line.m_receive
                    ? ChatLines::ReceiveLine(line.m_text, ChatLines::PayloadText(line.m_payload))
                    : line.m_text);
            text += '\n';
            ends.push_back(text.size());
            if (text.size() >= kWriteChunk)
                write();
        }
        if (!text.empty())
            write();
        {
            std::lock_guard lock(m_mutex);
            m_printing = 0;
            if (m_drop)
                m_dropped += lines.size() - whole;
        }
        lines.clear();
    }
}

// Printer thread: writes text to stdout with plain writes (no stdio buffer that a stop would
// leave half written), so that the stop's signal can break off one that blocks. Returns how
// much of the text was written.
std::size_t CPrinter::WriteLines(const std::string &text)
{
    const int fd = fileno(m_lines);
    std::size_t done = 0;
    while (done < text.size() && !m_drop) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote > 0) {
            done += std::size_t(wrote);
        } else if (wrote < 0 && errno == EINTR) {
            continue;
        } else if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A stdout that its owner made non-blocking: wait until it takes more.
            pollfd ready{fd, POLLOUT, 0};
            ::poll(&ready, 1, -1);
        } else {
            break; // stdout failed (its reader has gone): this burst cannot be printed
        }
    }
    return done;
}

// It gets kPrintGrace to print what is still queued; then the queue is dropped and the write
// under way is broken off.
bool CPrinter::Finish()
{
    if (!m_thread.joinable())
        return true;
    std::unique_lock lock(m_mutex);
    m_stop = true;
    m_wake.notify_one();
    const auto ended = [this] { return m_done; };
    if (!m_ended.wait_for(lock, kPrintGrace, ended)) {
        m_drop = true;
        m_dropped += m_queue.size();
        m_queue.clear();
        // The printer may be just about to block when a signal comes: send until it ends.
        const auto deadline = std::chrono::steady_clock::now() + kInterruptFor;
        while (!m_done && std::chrono::steady_clock::now() < deadline) {
            pthread_kill(m_thread.native_handle(), kInterruptSignal);
            m_ended.wait_for(lock, kInterruptEvery, ended);
        }
    }
    const bool done = m_done;
    const std::size_t dropped = m_dropped + (done ? 0 : m_printing);
    lock.unlock();
    if (dropped > 0 && !m_dropReported) {
        m_dropReported = true;
        m_diagnostics.Say(Priority::Warning,
                          std::to_string(dropped) + (dropped == 1 ? " unprinted line dropped"
                                                                  : " unprinted lines dropped"));
    }
    if (!done)
        return false;
    m_thread.join();
    return true;
}
