#include "redisasio.h"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <hiredis/async.h>

#include <memory>

namespace RedisAsio {

namespace {

// One attached context. hiredis holds it through ev.data and ends it with its cleanup hook;
// the waits under way hold it too, so that a handler that makes hiredis free the context
// (a lost connection) still finds it. A wait started on a socket that is ready already ends at
// once (the reactor asks the system afresh for every wait), so hiredis, which reads at most
// 16 KiB at a time, reads on for as long as its socket holds bytes.
class CWatch : public std::enable_shared_from_this<CWatch>
{
public:
    CWatch(boost::asio::io_context &ioContext,
           redisAsyncContext *context,
           std::function<void()> afterRead)
        : m_socket(ioContext, context->c.fd)
        , m_context(context)
        , m_afterRead(std::move(afterRead))
    {
    }

    void Want(int kind, bool want)
    {
        m_wanted[kind] = want;
        if (want)
            Arm(kind);
    }

    // hiredis frees the context: the socket is its own to close.
    void Cleanup()
    {
        m_context = nullptr;
        m_wanted[kRead] = m_wanted[kWrite] = false;
        boost::system::error_code ignored;
        m_socket.cancel(ignored);
        m_socket.release();
        m_self.reset();
    }

    static constexpr int kRead = 0;
    static constexpr int kWrite = 1;

    std::shared_ptr<CWatch> m_self; // hiredis's reference, until Cleanup

private:
    void Arm(int kind)
    {
        if (m_waiting[kind] || !m_context)
            return;
        m_waiting[kind] = true;
        m_socket.async_wait(kind == kRead ? boost::asio::posix::descriptor_base::wait_read
                                          : boost::asio::posix::descriptor_base::wait_write,
                            [self = shared_from_this(), kind](const boost::system::error_code &) {
                                // Cancelled only by Cleanup, which leaves no context.
                                self->Fire(kind);
                            });
    }

    void Fire(int kind)
    {
        m_waiting[kind] = false;
        if (!m_context || !m_wanted[kind])
            return;
        if (kind == kRead) {
            redisAsyncHandleRead(m_context);
            if (m_context && m_afterRead)
                m_afterRead();
        } else {
            redisAsyncHandleWrite(m_context);
        }
        if (m_context && m_wanted[kind])
            Arm(kind);
    }

    boost::asio::posix::stream_descriptor m_socket;
    redisAsyncContext *m_context;
    const std::function<void()> m_afterRead;
    bool m_wanted[2] = {false, false};
    bool m_waiting[2] = {false, false};
};

CWatch &Of(void *data)
{
    return *static_cast<CWatch *>(data);
}

} // namespace

bool Attach(boost::asio::io_context &ioContext,
            redisAsyncContext *context,
            std::function<void()> afterRead)
{
    if (context->err || context->ev.data)
        return false;
    auto watch = std::make_shared<CWatch>(ioContext, context, std::move(afterRead));
    watch->m_self = watch;
    context->ev.data = watch.get();
    context->ev.addRead = [](void *data) { Of(data).Want(CWatch::kRead, true); };
    context->ev.delRead = [](void *data) { Of(data).Want(CWatch::kRead, false); };
    context->ev.addWrite = [](void *data) { Of(data).Want(CWatch::kWrite, true); };
    context->ev.delWrite = [](void *data) { Of(data).Want(CWatch::kWrite, false); };
    context->ev.cleanup = [](void *data) { Of(data).Cleanup(); };
    // The connection under way ends with the socket writable, which hiredis takes as connected
    // even before its first command.
    watch->Want(CWatch::kWrite, true);
    return true;
}

} // namespace RedisAsio
