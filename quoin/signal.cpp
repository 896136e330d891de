#include "quoin/signal.h"

#include "quoin/eventtype.h"
#include "quoin/refer.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/tss.hpp>

#include <list>
#include <new>

// Qt's posted-event queue is guarded by a lock that ThreadSanitizer cannot see (Debian's Qt is
// not instrumented), so the hand-over of a wake-up event from the posting thread to the owning
// thread is marked by hand on the event's address.
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define QUOIN_TSAN_RELEASE(address) __tsan_release(address)
#define QUOIN_TSAN_ACQUIRE(address) __tsan_acquire(address)
#else
#define QUOIN_TSAN_RELEASE(address) static_cast<void>(address)
#define QUOIN_TSAN_ACQUIRE(address) static_cast<void>(address)
#endif

namespace Quoin {

namespace {

#if defined(__SANITIZE_THREAD__)
// That lock also orders concurrent postEvent calls, whose changes to Qt's event list would
// show as races inside Qt frames without symbols to suppress. Under ThreadSanitizer the posts
// hold a lock of ours as well, which makes the order Qt's lock imposes anyway visible.
class CPostEventGuard
{
public:
    CPostEventGuard()
        : m_lock(Lock())
    {
    }

private:
    static boost::mutex &Lock()
    {
        static boost::mutex lock;
        return lock;
    }

    boost::lock_guard<boost::mutex> m_lock;
};
#else
struct CPostEventGuard
{
};
#endif

constexpr std::uint32_t kMaxInFlight = 2;

QEvent::Type WakeUpType()
{
    static const QEvent::Type type =
        RegisterEventType(QStringLiteral("class Quoin::CQPostSignalToUIThread Message"));
    return type;
}

class CWakeUpEvent final : public QEvent
{
public:
    CWakeUpEvent()
        : QEvent(WakeUpType())
    {
    }

    // Also reached unhandled: Qt deletes the events still queued for a window that goes.
    ~CWakeUpEvent() override { QUOIN_TSAN_ACQUIRE(this); }
};

} // namespace

class CQPostSignalToUIThread::CInner : public CQReferConst<CInner, CQReferInner::tagGENERIC>::CBase
{
public:
    class CWindow;

    explicit CInner(CQPostSignalToUIThread *owner);
    ~CInner() override = default;

    void Post();
    bool TakeWakeUp();
    void GiveBackWakeUp();
    void PostAgain();
    std::pair<std::uint32_t, std::uint32_t> Counts() const;

    boost::thread_specific_ptr<CWindow> m_window;
    CQPostSignalToUIThread *const m_owner;
    std::uint32_t m_nPosted = 0;
    std::uint32_t m_nPending = 0;
    mutable boost::mutex m_mutex;
    QObject *m_hWnd = nullptr;

private:
    void PostWakeUp();
};

// The hidden receiver of the wake-ups: lives on the thread that built it, which dispatches
// its events; deleting it discards the events still queued for it.
class CQPostSignalToUIThread::CInner::CWindow final : public QObject
{
public:
    struct CEntry
    {
        CQReferConst<CInner, CQReferInner::tagGENERIC> m_ref;
        bool m_busy = false;
        // A wake-up came while m_busy and gave its count back: post again once the call returns.
        bool m_missed = false;
    };

    bool event(QEvent *event) override;

    std::list<CEntry> m_entries;

private:
    void OnWakeUp();
};

CQPostSignalToUIThread::CInner::CInner(CQPostSignalToUIThread *owner)
    : m_owner(owner)
{
    WakeUpType(); // reserved before this poster's first wake-up
    // The slot belongs to this object, so it is empty here: every poster gets a window of its
    // own, and the list below holds just this entry.
    if (!m_window.get())
        m_window.reset(new CWindow);
    m_hWnd = m_window.get();
    m_window->m_entries.push_back(
        {CQReferConst<CInner, CQReferInner::tagGENERIC>(*this), false, false});
}

void CQPostSignalToUIThread::CInner::Post()
{
    bool post = false;
    {
        boost::lock_guard<boost::mutex> lock(m_mutex);
        ++m_nPending;
        if (m_nPosted < kMaxInFlight) {
            ++m_nPosted;
            post = true;
        }
    }
    if (post)
        PostWakeUp();
}

void CQPostSignalToUIThread::CInner::PostWakeUp()
{
    // postEvent takes a heap event and Qt deletes it after delivery: that allocation is the
    // platform's post itself, and the coalescing bounds it to two per poster in flight; a Post
    // that finds both in flight allocates nothing.
    CWakeUpEvent *event = nullptr;
    try {
        event = new CWakeUpEvent;
    } catch (const std::bad_alloc &) {
        // The post failed: free its slot again; m_nPending keeps the request for the next one.
        boost::lock_guard<boost::mutex> lock(m_mutex);
        --m_nPosted;
        return;
    }
    [[maybe_unused]] const CPostEventGuard guard;
    QUOIN_TSAN_RELEASE(event);
    QCoreApplication::postEvent(m_hWnd, event);
}

bool CQPostSignalToUIThread::CInner::TakeWakeUp()
{
    boost::lock_guard<boost::mutex> lock(m_mutex);
    if (m_nPosted > 0)
        --m_nPosted;
    if (m_nPending == 0)
        return false;
    --m_nPending;
    return true;
}

void CQPostSignalToUIThread::CInner::GiveBackWakeUp()
{
    boost::lock_guard<boost::mutex> lock(m_mutex);
    if (m_nPosted > 0)
        --m_nPosted;
}

void CQPostSignalToUIThread::CInner::PostAgain()
{
    bool post = false;
    {
        boost::lock_guard<boost::mutex> lock(m_mutex);
        if (m_nPending > 0 && m_nPosted < kMaxInFlight) {
            ++m_nPosted;
            post = true;
        }
    }
    if (post)
        PostWakeUp();
}

std::pair<std::uint32_t, std::uint32_t> CQPostSignalToUIThread::CInner::Counts() const
{
    boost::lock_guard<boost::mutex> lock(m_mutex);
    return {m_nPosted, m_nPending};
}

bool CQPostSignalToUIThread::CInner::CWindow::event(QEvent *event)
{
    QUOIN_TSAN_ACQUIRE(event);
    if (event->type() != WakeUpType())
        return QObject::event(event);
    OnWakeUp();
    return true;
}

void CQPostSignalToUIThread::CInner::CWindow::OnWakeUp()
{
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        CEntry &entry = *it;
        if (entry.m_busy) {
            // Dispatched by a nested event loop inside this entry's OnSignal. Keeping the count
            // taken would leave one fewer wake-up in flight for good (none after two such).
            if (CInner *inner = entry.m_ref.Get()) {
                inner->GiveBackWakeUp();
                entry.m_missed = true;
            }
            ++it;
            continue;
        }
        CInner *const inner = entry.m_ref.Get();
        if (!inner) {
            it = m_entries.erase(it);
            continue;
        }
        // The entry stays in the list during the call: being busy, no nested wake-up removes it.
        if (inner->TakeWakeUp()) {
            entry.m_busy = true;
            inner->m_owner->OnSignal();
            entry.m_busy = false;
            if (entry.m_missed) {
                entry.m_missed = false;
                inner->PostAgain();
            }
        }
        ++it;
    }
}

CQPostSignalToUIThread::CQPostSignalToUIThread()
    : m_inner(new CInner(this))
{
}

// Deleting the inner part deletes this thread's window, and with it the queued wake-ups.
CQPostSignalToUIThread::~CQPostSignalToUIThread() = default;

void CQPostSignalToUIThread::Post()
{
    m_inner->Post();
}

std::pair<std::uint32_t, std::uint32_t> CQPostSignalToUIThread::Counts() const
{
    return m_inner->Counts();
}

} // namespace Quoin
