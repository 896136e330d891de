#pragma once

// A coalesced wake-up from any thread to the thread that constructed the poster.

#include <boost/noncopyable.hpp>

#include <cstdint>
#include <memory>
#include <utility>

namespace Quoin {

/// Post on any thread asks for an OnSignal call on the constructing thread, inside that
/// thread's Qt event loop. At most two wake-ups per poster wait in the event queue, each
/// giving at most one OnSignal call, so several Posts may be answered by one call: OnSignal
/// is news that something happened since its previous call.
class CQPostSignalToUIThread : private boost::noncopyable
{
public:
    class CInner;

    /// The user-interface thread (any thread that runs a Qt event loop): OnSignal runs here.
    CQPostSignalToUIThread();

    /// The constructing thread: Post was called since the previous call; look for all of it.
    /// It may call Post itself (the answer comes after it returns, never nested in it).
    virtual void OnSignal() = 0;

    /// The constructing thread: wake-ups still queued are discarded; no OnSignal follows.
    /// No Post may run during or after the destruction.
    virtual ~CQPostSignalToUIThread();

    /// Any thread: asks for one OnSignal call. One short lock; posts an event only when fewer
    /// than two wake-ups are in flight.
    void Post();

    /// Any thread; for tests and diagnostics: (wake-ups in flight, Posts not yet answered by
    /// an OnSignal call), read together under the lock.
    std::pair<std::uint32_t, std::uint32_t> Counts() const;

private:
    std::unique_ptr<CInner> m_inner;
};

} // namespace Quoin
