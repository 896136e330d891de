#include "chat/writequeue.h"

#include <utility>

namespace CChat {

namespace {

// One write hands the kernel at most this many buffers (one sendmsg's worth), and stops adding
// buffers once it holds this many bytes (a relay run is up to 1 MiB).
constexpr std::size_t kMaxGather = 64;
constexpr std::size_t kGatherBytes = 1024 * 1024;

} // namespace

CWriteQueue::CWriteQueue(std::size_t maxQueue)
    : m_maxQueue(maxQueue)
{
}

bool CWriteQueue::Push(boost::shared_ptr<std::vector<char>> buffer)
{
    if (buffer->size() > m_maxQueue - m_queuedBytes)
        return false;
    m_queuedBytes += buffer->size();
    m_queue.push_back(std::move(buffer));
    return true;
}

bool CWriteQueue::Push(boost::shared_ptr<std::vector<char>> buffer, std::size_t sent)
{
    if (!Push(std::move(buffer)))
        return false;
    m_frontSent = sent;
    return true;
}

const std::vector<boost::asio::const_buffer> &CWriteQueue::Gather()
{
    if (!m_writing.empty())
        return m_gather;
    m_gather.clear();
    m_writingBytes = 0;
    while (!m_queue.empty() && m_writing.size() < kMaxGather && m_writingBytes < kGatherBytes) {
        m_writingBytes += m_queue.front()->size();
        m_gather.push_back(boost::asio::buffer(*m_queue.front()) + m_frontSent);
        m_frontSent = 0;
        m_writing.push_back(std::move(m_queue.front()));
        m_queue.pop_front();
    }
    return m_gather;
}

bool CWriteQueue::Consume(std::size_t written)
{
    auto done = m_gather.begin();
    while (done != m_gather.end() && written >= done->size()) {
        written -= done->size();
        ++done;
    }
    if (done != m_gather.end())
        *done += written;
    m_gather.erase(m_gather.begin(), done);
    if (!m_gather.empty())
        return false;
    m_queuedBytes -= m_writingBytes;
    m_writingBytes = 0;
    m_writing.clear();
    return true;
}

void CWriteQueue::Clear()
{
    m_queue.clear();
    m_frontSent = 0;
    m_writing.clear();
    m_gather.clear();
    m_writingBytes = 0;
    m_queuedBytes = 0;
}

} // namespace CChat
