#pragma once

// How much text a chat document has been handed but not yet shown, and the brake on the
// I/O thread that hands it over faster than the view shows it.

#include <condition_variable>
#include <cstddef>
#include <mutex>

class CLineBacklog
{
public:
    /// Any thread: lines of at most limit in all (see Size) wait at once.
    explicit CLineBacklog(std::size_t limit);

    /// Any thread: the room a line of that many characters takes: the characters and a
    /// share for the line's own bookkeeping.
    static constexpr std::size_t Size(std::size_t characters) { return characters + 64; }

    /// The I/O thread, before it posts one line of that size: waits while the line does not
    /// fit beside those waiting (one line always fits alone) and the backlog is not
    /// released, then counts the line. While it waits, the I/O thread reads nothing, so the
    /// peers' own connections hold the flood back and no line is dropped.
    void Admit(std::size_t size);
    /// The user-interface thread: counts lines of that size in all shown (or dropped with
    /// their document's view) and lets a waiting I/O thread go on. More than is counted just
    /// empties the count: lines may also come from posts that did not pass Admit.
    void Shown(std::size_t size);
    /// The user-interface thread, before it stops the I/O thread: Admit never waits again,
    /// so stopping cannot wait for lines that nobody will show.
    void Release();

    /// Any thread: the size of the lines counted and not yet shown.
    std::size_t Waiting() const;

private:
    const std::size_t m_limit;
    mutable std::mutex m_mutex;
    std::condition_variable m_room;
    std::size_t m_waiting = 0;
    bool m_released = false;
};
