#pragma once

// Typed values carried from any thread to the thread that constructed the poster.

#include "quoin/signal.h"

#include <boost/noncopyable.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include <list>

namespace Quoin {

/// Post on any thread queues a copy of a value; on the constructing thread OnMessages then
/// receives every value queued so far, oldest first, in one call. T must be copy-constructible.
/// Destroyed through the class that derives from it.
template<typename T> class CQPostMessageToUIThread : private boost::noncopyable
{
public:
    /// The user-interface thread: OnMessages runs here.
    CQPostMessageToUIThread()
        : m_signal(this)
    {
    }

    /// Any thread: queues a copy of value and wakes the constructing thread. Throws
    /// std::bad_alloc when the copy or its node cannot be allocated; nothing is queued then.
    void Post(const T &value)
    {
        std::list<T> node; // copied and allocated outside the lock, spliced in under it
        node.push_back(value);
        {
            boost::lock_guard<boost::mutex> lock(m_mutex);
            m_queue.splice(m_queue.end(), node);
        }
        m_signal.Post();
    }

    /// The constructing thread: one or more values in posting order; the list is destroyed
    /// after the call. A value posted during the call comes in a later call.
    virtual void OnMessages(std::list<T> &messages) = 0;

protected:
    /// The constructing thread, once every posting thread has stopped: values not yet
    /// delivered are dropped unseen.
    ~CQPostMessageToUIThread() = default;

private:
    class CSignal final : public CQPostSignalToUIThread
    {
    public:
        explicit CSignal(CQPostMessageToUIThread *outer)
            : m_outer(outer)
        {
        }

        void OnSignal() override
        {
            std::list<T> messages;
            {
                boost::lock_guard<boost::mutex> lock(m_outer->m_mutex);
                messages.swap(m_outer->m_queue);
            }
            // A second wake-up for the same burst finds the queue already taken.
            if (!messages.empty())
                m_outer->OnMessages(messages);
        }

    private:
        CQPostMessageToUIThread *const m_outer;
    };

    CSignal m_signal;
    std::list<T> m_queue;
    boost::mutex m_mutex;
};

} // namespace Quoin
