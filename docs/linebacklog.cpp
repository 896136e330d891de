#include "docs/linebacklog.h"

#include <algorithm>

CLineBacklog::CLineBacklog(std::size_t limit)
    : m_limit(limit)
{
}

void CLineBacklog::Admit(std::size_t size)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_room.wait(lock, [&] {
        return m_released || m_waiting == 0 || (m_waiting <= m_limit && size <= m_limit - m_waiting);
    });
    m_waiting += size;
}

void CLineBacklog::Shown(std::size_t size)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_waiting -= std::min(size, m_waiting);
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
