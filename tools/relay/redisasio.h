#pragma once

// Drives a hiredis asynchronous context from a boost::asio::io_context: its socket is watched
// through a stream_descriptor that never owns it (hiredis closes it), and hiredis's read and
// write handlers run on the context's thread whenever the socket is ready for what hiredis
// asked. All of it on that one thread.

#include <boost/asio/io_context.hpp>

#include <functional>

struct redisAsyncContext;

namespace RedisAsio {

/// The context's thread, right after redisAsyncConnect succeeded and before any command:
/// hooks context to ioContext until hiredis frees it. afterRead, if given, runs after each
/// time hiredis has read from the socket, while context is still attached (to look at what
/// it buffers). Returns false if context already failed (it is left to the caller to free).
bool Attach(boost::asio::io_context &ioContext,
            redisAsyncContext *context,
            std::function<void()> afterRead = {});

} // namespace RedisAsio
