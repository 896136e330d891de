#include "redislink.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>

#include <hiredis/read.h>

#include <utility>

bool CRedisReply::IsPush(std::string_view kind, std::size_t count) const
{
    if (m_type != Type::Array || m_elements.size() != count || count == 0)
        return false;
    for (const auto &element : m_elements)
        if (!element)
            return false;
    return m_elements[0]->m_type == Type::String && m_elements[0]->m_text == kind;
}

// --- CRespReader ---------------------------------------------------------------------------

CRespReader::CRespReader(std::size_t maxBytes, std::size_t maxElements)
    : m_maxBytes(maxBytes)
    , m_maxElements(maxElements)
{
    m_reader = redisReaderCreateWithFunctions(Functions());
    if (!m_reader)
        throw std::bad_alloc();
    // Every task of the reader carries it to the functions that build the replies.
    m_reader->privdata = this;
}

redisReplyObjectFunctions *CRespReader::Functions()
{
    static redisReplyObjectFunctions functions = {&CreateString, &CreateArray, &CreateInteger,
                                                  &CreateNil, &FreeObject};
    return &functions;
}

CRespReader::~CRespReader()
{
    redisReaderFree(m_reader);
}

std::size_t CRespReader::Unparsed() const
{
    return m_reader->buf ? m_reader->len - m_reader->pos : 0;
}

void CRespReader::Fail(std::string why)
{
    if (m_why.empty())
        m_why = std::move(why);
}

bool CRespReader::Feed(const char *data, std::size_t size)
{
    if (!m_why.empty())
        return false;
    const std::size_t held = Unparsed() + m_builtBytes;
    if (held > m_maxBytes || size > m_maxBytes - held) {
        Fail("a reply over " + std::to_string(m_maxBytes) + " bytes");
        return false;
    }
    if (redisReaderFeed(m_reader, data, size) != REDIS_OK) {
        Fail(m_reader->errstr[0] ? "a reply that cannot be read: " + PrintableText(m_reader->errstr)
                                 : "a reply that cannot be read");
        return false;
    }
    return true;
}

CRespReader::Result CRespReader::Next(std::unique_ptr<CRedisReply> &reply)
{
    if (!m_why.empty())
        return Result::Failed;
    void *object = nullptr;
    if (redisReaderGetReply(m_reader, &object) != REDIS_OK) {
        // A function below that refused an object has said why already.
        Fail(m_reader->errstr[0] ? "a reply that cannot be read: " + PrintableText(m_reader->errstr)
                                 : "a reply that cannot be read");
        return Result::Failed;
    }
    if (!object)
        return Result::More;
    reply.reset(static_cast<CRedisReply *>(object));
    m_builtBytes = 0;
    m_builtElements = 0;
    return Result::Reply;
}

// The parser calls the functions below from C: they throw nothing, and a null they return
// (past the bound, or out of memory) fails the reader, which frees what it built of the reply.

// Whether a new reply of elements elements (itself, for one at the top, and an array's) and
// bytes fits beside what the reply under way holds already; counted if so.
bool CRespReader::Room(const redisReadTask *task, std::size_t elements, std::size_t bytes)
{
    // An array's elements were counted with it; one at the top counts itself.
    if (!task->parent)
        ++elements;
    if (elements > m_maxElements - m_builtElements) {
        Fail("a reply of more than " + std::to_string(m_maxElements) + " elements");
        return false;
    }
    if (bytes > m_maxBytes - m_builtBytes) {
        Fail("a reply over " + std::to_string(m_maxBytes) + " bytes");
        return false;
    }
    m_builtElements += elements;
    m_builtBytes += bytes;
    return true;
}

// Hangs reply under its parent, which owns it from then on; one at the top the reader holds.
void *CRespReader::Adopt(const redisReadTask *task, std::unique_ptr<CRedisReply> reply)
{
    CRedisReply *object = reply.get();
    if (task->parent) {
        auto *parent = static_cast<CRedisReply *>(task->parent->obj);
        if (!parent || task->idx < 0 || std::size_t(task->idx) >= parent->m_elements.size())
            return nullptr;
        parent->m_elements[std::size_t(task->idx)] = std::move(reply);
    } else {
        reply.release();
    }
    return object;
}

void *CRespReader::CreateString(const redisReadTask *task, char *text, std::size_t size)
{
    auto &self = *static_cast<CRespReader *>(task->privdata);
    try {
        if (!self.Room(task, 0, sizeof(CRedisReply) + size))
            return nullptr;
        auto reply = std::make_unique<CRedisReply>();
        reply->m_type = task->type == REDIS_REPLY_ERROR    ? CRedisReply::Type::Error
                        : task->type == REDIS_REPLY_STATUS ? CRedisReply::Type::Status
                                                           : CRedisReply::Type::String;
        reply->m_text.assign(text, size);
        return self.Adopt(task, std::move(reply));
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

void *CRespReader::CreateArray(const redisReadTask *task, int elements)
{
    auto &self = *static_cast<CRespReader *>(task->privdata);
    try {
        if (elements < 0 || std::size_t(elements) > self.m_maxElements) {
            self.Fail("an array of " + std::to_string(elements) + " elements");
            return nullptr;
        }
        const std::size_t count = std::size_t(elements);
        if (!self.Room(task, count,
                       sizeof(CRedisReply) + count * sizeof(std::unique_ptr<CRedisReply>)))
            return nullptr;
        auto reply = std::make_unique<CRedisReply>();
        reply->m_type = CRedisReply::Type::Array;
        reply->m_elements.resize(count);
        return self.Adopt(task, std::move(reply));
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

void *CRespReader::CreateInteger(const redisReadTask *task, long long value)
{
    auto &self = *static_cast<CRespReader *>(task->privdata);
    try {
        if (!self.Room(task, 0, sizeof(CRedisReply)))
            return nullptr;
        auto reply = std::make_unique<CRedisReply>();
        reply->m_type = CRedisReply::Type::Integer;
        reply->m_integer = value;
        return self.Adopt(task, std::move(reply));
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

void *CRespReader::CreateNil(const redisReadTask *task)
{
    auto &self = *static_cast<CRespReader *>(task->privdata);
    try {
        if (!self.Room(task, 0, sizeof(CRedisReply)))
            return nullptr;
        return self.Adopt(task, std::make_unique<CRedisReply>());
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

void CRespReader::FreeObject(void *object)
{
    delete static_cast<CRedisReply *>(object);
}

// --- CRedisLink ----------------------------------------------------------------------------

namespace {

// Commands written in one go at most.
constexpr std::size_t kWriteBatch = 64;

const char kLineEnd[] = "\r\n";

} // namespace

CRedisLink::CRedisLink(boost::asio::io_context &ioContext,
                       std::size_t maxReplyBytes,
                       CHooks hooks,
                       std::size_t maxReplyElements)
    : m_resolver(ioContext)
    , m_socket(ioContext)
    , m_hooks(std::move(hooks))
    , m_reader(maxReplyBytes, maxReplyElements)
    , m_readBuffer(kReadChunk)
{
}

CRedisLink::~CRedisLink() = default;

void CRedisLink::Connect(const std::string &host, std::uint16_t port)
{
    m_resolver.async_resolve(
        host, std::to_string(port), boost::asio::ip::resolver_base::numeric_service,
        [self = shared_from_this(),
         host](const boost::system::error_code &error,
               const boost::asio::ip::tcp::resolver::results_type &found) {
            if (self->m_closed)
                return;
            if (error)
                return self->Fail("cannot look up " + host + ": " + error.message());
            boost::asio::async_connect(self->m_socket, found,
                                       [self](const boost::system::error_code &error,
                                              const boost::asio::ip::tcp::endpoint &) {
                                           if (self->m_closed)
                                               return;
                                           if (error)
                                               return self->Fail(error.message());
                                           self->OnConnected();
                                       });
        });
}

void CRedisLink::OnConnected()
{
    boost::system::error_code ignored;
    m_socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    m_connected = true;
    StartRead();
    StartWrite();
    if (!m_closed && m_hooks.m_connected)
        m_hooks.m_connected();
}

void CRedisLink::Send(const std::vector<std::string_view> &words, CPayload payload)
{
    if (m_closed)
        return;
    CCommand command;
    const std::size_t count = words.size() + (payload ? 1 : 0);
    command.m_head = "*" + std::to_string(count) + "\r\n";
    for (const std::string_view word : words) {
        command.m_head += "$" + std::to_string(word.size()) + "\r\n";
        command.m_head += word;
        command.m_head += kLineEnd;
    }
    if (payload)
        command.m_head += "$" + std::to_string(payload->size()) + "\r\n";
    command.m_payload = std::move(payload);
    m_queue.push_back(std::move(command));
    StartWrite();
}

void CRedisLink::StartWrite()
{
    if (m_closed || !m_connected || m_writing > 0 || m_queue.empty())
        return;
    std::vector<boost::asio::const_buffer> buffers;
    for (const auto &command : m_queue) {
        if (m_writing == kWriteBatch)
            break;
        ++m_writing;
        buffers.emplace_back(command.m_head.data(), command.m_head.size());
        if (command.m_payload) {
            buffers.emplace_back(command.m_payload->data(), command.m_payload->size());
            buffers.emplace_back(kLineEnd, 2);
        }
    }
    boost::asio::async_write(
        m_socket, buffers,
        [self = shared_from_this()](const boost::system::error_code &error, std::size_t) {
            if (self->m_closed)
                return;
            if (error)
                return self->Fail(error.message());
            for (; self->m_writing > 0; --self->m_writing)
                self->m_queue.pop_front();
            self->StartWrite();
        });
}

void CRedisLink::StartRead()
{
    m_socket.async_read_some(
        boost::asio::buffer(m_readBuffer),
        [self = shared_from_this()](const boost::system::error_code &error, std::size_t size) {
            self->OnRead(error, size);
        });
}

// One read's worth of bytes at a time, every reply they complete handed on at once: a Redis
// that streams never keeps the thread from its other handlers for longer than one chunk.
void CRedisLink::OnRead(const boost::system::error_code &error, std::size_t size)
{
    if (m_closed)
        return;
    if (error == boost::asio::error::eof)
        return Fail("Redis closed the connection");
    if (error)
        return Fail(error.message());
    if (!m_reader.Feed(m_readBuffer.data(), size))
        return Fail("Redis sent " + m_reader.Why());
    for (;;) {
        std::unique_ptr<CRedisReply> reply;
        const auto result = m_reader.Next(reply);
        if (result == CRespReader::Result::Failed)
            return Fail("Redis sent " + m_reader.Why());
        if (result == CRespReader::Result::More)
            break;
        m_hooks.m_reply(*reply);
        if (m_closed)
            return;
    }
    StartRead();
}

void CRedisLink::Fail(const std::string &why)
{
    if (m_closed)
        return;
    Close();
    if (m_hooks.m_failed)
        m_hooks.m_failed(why);
}

void CRedisLink::Close()
{
    if (m_closed)
        return;
    m_closed = true;
    boost::system::error_code ignored;
    m_resolver.cancel();
    // The queue stays until the link goes: a write under way may still name its buffers.
    m_socket.close(ignored);
}

std::string PrintableText(std::string_view text, std::size_t limit)
{
    std::string printable;
    for (const char ch : text.substr(0, limit))
        printable += ch >= ' ' && ch <= '~' ? ch : '?';
    if (text.size() > limit)
        printable += "...";
    return printable;
}
