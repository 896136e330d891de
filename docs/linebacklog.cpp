#include "docs/linebacklog.h"

#include <algorithm>

CLineBacklog::CLineBacklog(std::size_t limit)
    : m_limit(std::max<std::size_t>(limit, 1))
{
}

void CLineBacklog::Admit()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_room.wait(lock, [this] { return m_released || m_waiting < m_limit; });
    ++m_waiting;
}

void CLineBacklog::Shown(std::size_t lines)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_waiting -= std::min(lines, m_waiting);
    }
    m_room.notify_all();
}

void CLineBacklog::Release()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
    }
    m_room.notify_all();
}

std::size_t CLineBacklog::Waiting() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_waiting;
}
