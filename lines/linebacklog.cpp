#include "lines/linebacklog.h"

#include <algorithm>
#include <utility>

CLineBacklog::CLineBacklog(std::size_t limit, std::size_t share)
    : m_limit(limit)
    , m_share(share)
{
}

void CLineBacklog::SetResume(CResume resume)
{
    std::lock_guard lock(m_mutex);
    m_resume = std::move(resume);
}

bool CLineBacklog::Admit(CSource source, std::size_t size)
{
    std::lock_guard lock(m_mutex);
    m_waiting += size;
    if (!m_runs.empty() && m_runs.back().m_source == source)
        m_runs.back().m_size += size;
    else
        m_runs.push_back({source, size});
    if (source == kNoSource)
        return true;
    CShare &share = m_shares[source];
    share.m_waiting += size;
    if (m_released || m_waiting <= m_limit || share.m_waiting <= m_share)
        return true;
    if (!share.m_paused) {
        share.m_paused = true;
        ++m_paused;
    }
    return false;
}

void CLineBacklog::Shown(std::size_t size)
{
    std::vector<CSource> resumed;
    CResume resume;
    {
        std::lock_guard lock(m_mutex);
        m_waiting -= std::min(size, m_waiting);
        while (size > 0 && !m_runs.empty()) {
            CRun &run = m_runs.front();
            const std::size_t taken = std::min(size, run.m_size);
            run.m_size -= taken;
            size -= taken;
            if (run.m_source != kNoSource) {
                const auto found = m_shares.find(run.m_source);
                if (found != m_shares.end()) {
                    found->second.m_waiting -= std::min(taken, found->second.m_waiting);
                    if (found->second.m_waiting == 0 && !found->second.m_paused)
                        m_shares.erase(found);
                }
            }
            if (run.m_size == 0)
                m_runs.pop_front();
        }
        if (m_waiting == 0)
            m_runs.clear();
        if (m_paused > 0 && !m_released) {
            const bool caughtUp = m_waiting <= m_limit / 2;
            for (auto it = m_shares.begin(); it != m_shares.end();) {
                CShare &share = it->second;
                if (share.m_paused && (caughtUp || share.m_waiting <= m_share / 2)) {
                    share.m_paused = false;
                    --m_paused;
                    resumed.push_back(it->first);
                }
                if (share.m_waiting == 0 && !share.m_paused)
                    it = m_shares.erase(it);
                else
                    ++it;
            }
            resume = m_resume;
        }
    }
    if (resume)
        for (const CSource source : resumed)
            resume(source);
}

void CLineBacklog::Release()
{
    std::lock_guard lock(m_mutex);
    m_released = true;
    m_resume = nullptr;
}

std::size_t CLineBacklog::Waiting() const
{
    std::lock_guard lock(m_mutex);
    return m_waiting;
}

std::size_t CLineBacklog::Waiting(CSource source) const
{
    std::lock_guard lock(m_mutex);
    const auto found = m_shares.find(source);
    return found != m_shares.end() ? found->second.m_waiting : 0;
}
