#include "relay.h"

#include "docs/chatlines.h"

#include <boost/system/system_error.hpp>

#include <sys/stat.h>

#include <csignal>

namespace {

// The I/O thread waits while the printer is this far behind, so a reader that drains stdout
// slowly holds the relay back instead of filling memory.
constexpr std::size_t kMaxUnprinted = 16 * 1024 * 1024;

// Lines written to /dev/null are not worth formatting.
bool IsNullDevice(std::FILE *file)
{
    struct stat target{}, null{};
    return file && ::fstat(fileno(file), &target) == 0 && ::stat("/dev/null", &null) == 0 &&
           S_ISCHR(target.st_mode) && target.st_rdev == null.st_rdev;
}

} // namespace

CRelay::CRelay(std::FILE *lines, std::FILE *diagnostics, pthread_t mainThread)
    : m_lines(lines)
    , m_diagnostics(diagnostics)
    , m_mainThread(mainThread)
    , m_discardLines(IsNullDevice(lines))
    , m_printer([this] { RunPrinter(); })
{
}

CRelay::~CRelay()
{
    StopQuietly();
    StopPrinter();
}

void CRelay::StopQuietly()
{
    m_quiet = true;
    Stop();
}

bool CRelay::Failed() const
{
    std::lock_guard lock(m_mutex);
    return m_failed;
}

bool CRelay::FailedToListen() const
{
    return Failed() && !m_listening;
}

std::string CRelay::Failure() const
{
    std::lock_guard lock(m_mutex);
    return m_failure;
}

void CRelay::OnReceive(boost::asio::ip::tcp::socket &socket, const std::vector<char> &payload)
{
    // The line keeps a copy of the payload: only when it is going to be printed.
    if (Printing()) {
        const auto known = m_addresses.find(&socket);
        PrintLine({known != m_addresses.end() ? known->second : ChatLines::AddressText(socket),
                   payload, true});
    }
    Broadcast(payload.data(), payload.size());
}

void CRelay::OnAccept(boost::asio::ip::tcp::socket &socket)
{
    const std::wstring address = ChatLines::AddressText(socket);
    m_addresses[&socket] = address;
    PrintLine({ChatLines::AcceptLine(address), {}, false});
}

void CRelay::OnError(boost::asio::ip::tcp::socket &socket, const boost::system::error_code &error)
{
    // Nothing is received on a session after its failure; a later session may reuse the object.
    m_addresses.erase(&socket);
    PrintLine({ChatLines::ErrorLine(error), {}, false});
}

void CRelay::OnException(const std::exception &e)
{
    // A failed bind or listen names the system's error; anything else says what it is.
    const auto *system = dynamic_cast<const boost::system::system_error *>(&e);
    {
        std::lock_guard lock(m_mutex);
        m_failed = true;
        m_failure = system && !m_listening ? system->code().message() : e.what();
    }
    pthread_kill(m_mainThread, SIGUSR1);
}

void CRelay::OnListen(const boost::asio::ip::tcp::endpoint &endpoint)
{
    m_listening = true;
    std::fprintf(m_diagnostics, "palaver-relay: listening on %s:%u\n",
                 endpoint.address().to_string().c_str(), unsigned(endpoint.port()));
    std::fflush(m_diagnostics);
}

bool CRelay::Printing() const
{
    return !m_quiet && !m_discardLines;
}

void CRelay::PrintLine(CPendingLine line)
{
    if (!Printing())
        return;
    std::unique_lock lock(m_printMutex);
    m_printRoom.wait(lock, [this] { return m_printBytes < kMaxUnprinted || m_printStop; });
    m_printBytes += line.m_payload.size() + line.m_text.size() * sizeof(wchar_t);
    m_printQueue.push_back(std::move(line));
    if (m_printQueue.size() == 1)
        m_printWake.notify_one();
}

// The printer thread: formats what has been queued, writes it with one write and flushes, so
// lines reach stdout as soon as they come but a burst costs one write, not one per line.
void CRelay::RunPrinter()
{
    std::vector<CPendingLine> lines;
    std::string text;
    for (;;) {
        {
            std::unique_lock lock(m_printMutex);
            m_printWake.wait(lock, [this] { return !m_printQueue.empty() || m_printStop; });
            if (m_printQueue.empty())
                return;
            lines.swap(m_printQueue);
            m_printBytes = 0;
        }
        m_printRoom.notify_all();
        text.clear();
        for (const auto &line : lines) {
            text += ChatLines::LocaleText(
                line.m_receive
                    ? ChatLines::ReceiveLine(line.m_text, ChatLines::PayloadText(line.m_payload))
                    : line.m_text);
            text += '\n';
        }
        lines.clear();
        std::fwrite(text.data(), 1, text.size(), m_lines);
        std::fflush(m_lines);
    }
}

// Prints what is still queued, then ends the printer thread.
void CRelay::StopPrinter()
{
    {
        std::lock_guard lock(m_printMutex);
        m_printStop = true;
    }
    m_printWake.notify_one();
    m_printRoom.notify_all();
    if (m_printer.joinable())
        m_printer.join();
}
