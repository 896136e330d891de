#pragma once

// How much text a chat window has been handed but not yet shown, and who handed it over: a
// peer whose lines pile up while the window is behind is told to stop reading, and told again
// to read on once the window has caught up. Every other peer goes on meanwhile.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

class CLineBacklog
{
public:
    /// Who a line comes from: a session of a server, the connection of a client, or
    /// kNoSource for lines that are never held back (the window's own news).
    using CSource = std::uint64_t;
    static constexpr CSource kNoSource = 0;
    /// Any thread: called on the thread that calls Shown, outside the backlog's lock, with a
    /// source that Admit told to pause and that may read on now.
    using CResume = std::function<void(CSource)>;

    /// Any thread: while lines of more than limit in all (see Size) wait, a source with more
    /// than share of them waiting is told to pause. A paused source reads on once the
    /// backlog is down to half of limit, or its own share down to half of share.
    CLineBacklog(std::size_t limit, std::size_t share);

    /// Any thread: the memory a waiting line of that many characters really takes: its
    /// UTF-16 characters, the string's header, the queue's node and the allocator's share.
    static constexpr std::size_t Size(std::size_t characters) { return 2 * characters + 96; }

    /// User-interface thread, before any line is admitted: what tells a paused source to
    /// read on.
    void SetResume(CResume resume);

    /// The posting thread, before it posts one line of that size from source: counts it.
    /// False when source should read nothing more until resume names it; the line itself is
    /// posted either way, so nothing is dropped or reordered.
    bool Admit(CSource source, std::size_t size);
    /// The thread that shows the lines: lines of that size in all have been shown (or dropped
    /// with their window's view), oldest first; sources that may read on again are resumed.
    /// More than is counted just empties the count: lines may also come from posts that did
    /// not pass Admit.
    void Shown(std::size_t size);
    /// The thread that shows the lines, before it stops the posting thread: nothing is held
    /// back or resumed any more.
    void Release();

    /// Any thread: the size of the lines counted and not yet shown.
    std::size_t Waiting() const;
    /// Any thread: the size of those from source.
    std::size_t Waiting(CSource source) const;

private:
    struct CRun
    {
        CSource m_source;
        std::size_t m_size;
    };
    struct CShare
    {
        std::size_t m_waiting = 0;
        bool m_paused = false;
    };

    const std::size_t m_limit;
    const std::size_t m_share;
    mutable std::mutex m_mutex;
    // The waiting lines' sizes in the order they were admitted, neighbours from one source
    // merged into one run.
    std::deque<CRun> m_runs;
    std::unordered_map<CSource, CShare> m_shares;
    std::size_t m_waiting = 0;
    std::size_t m_paused = 0;
    bool m_released = false;
    CResume m_resume;
};
