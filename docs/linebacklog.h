#pragma once

// How many lines a chat document has been handed but not yet shown, and the brake on the
// I/O thread that hands them over faster than the view shows them.

#include <condition_variable>
#include <cstddef>
#include <mutex>

class CLineBacklog
{
public:
    /// Any thread: at most limit lines wait at once (at least one).
    explicit CLineBacklog(std::size_t limit);

    /// The I/O thread, before it posts one line: waits while limit lines are waiting and
    /// the backlog is not released, then counts the line. While it waits, the I/O thread
    /// reads nothing, so the peers' own connections hold the flood back and no line is
    /// dropped.
    void Admit();
    /// The user-interface thread: count lines shown (or dropped with their document's view)
    /// and let a waiting I/O thread go on. More than are counted just empties the count:
    /// lines may also come from posts that did not pass Admit.
    void Shown(std::size_t lines);
    /// The user-interface thread, before it stops the I/O thread: Admit never waits again,
    /// so stopping cannot wait for lines that nobody will show.
    void Release();

    /// Any thread: lines counted and not yet shown.
    std::size_t Waiting() const;

private:
    const std::size_t m_limit;
    mutable std::mutex m_mutex;
    std::condition_variable m_room;
    std::size_t m_waiting = 0;
    bool m_released = false;
};
