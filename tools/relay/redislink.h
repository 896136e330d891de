#pragma once

// One connection to Redis on a boost::asio::io_context: our own socket, our own queue of
// commands, and hiredis's reply parser (redisReader) alone, fed what the socket reads. Whatever
// Redis sends, the link hands each whole reply to its owner or fails with a reason: a reply of
// any shape is the owner's to judge, one larger than the link's bound (in bytes or in
// elements, read or still being read) fails the link before it is held, and nothing of the
// parser's can end the process.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct redisReader;
struct redisReadTask;
struct redisReplyObjectFunctions;

/// One reply as Redis sent it.
struct CRedisReply
{
    enum class Type { String, Array, Integer, Nil, Status, Error };

    Type m_type = Type::Nil;
    std::string m_text; ///< of a String, Status or Error
    long long m_integer = 0;
    std::vector<std::unique_ptr<CRedisReply>> m_elements; ///< of an Array, none null once whole

    /// An Array of count elements whose first is the String kind.
    bool IsPush(std::string_view kind, std::size_t count) const;
};

/// Replies out of the bytes fed in, within a bound: at no time do the bytes of the reply under
/// way (what has been built of it, and what is fed and not parsed yet) pass maxBytes, nor its
/// elements (every reply in it counts, nested ones too) maxElements.
class CRespReader
{
public:
    enum class Result { Reply, More, Failed };

    CRespReader(std::size_t maxBytes, std::size_t maxElements);
    CRespReader(const CRespReader &) = delete;
    CRespReader &operator=(const CRespReader &) = delete;
    ~CRespReader();

    /// Takes size more bytes; false (and Failed from then on) if holding them would pass the
    /// bound.
    bool Feed(const char *data, std::size_t size);
    /// The next whole reply; More while none is whole yet.
    Result Next(std::unique_ptr<CRedisReply> &reply);
    /// Why it failed.
    const std::string &Why() const { return m_why; }

private:
    static redisReplyObjectFunctions *Functions();
    static void *CreateString(const redisReadTask *task, char *text, std::size_t size);
    static void *CreateArray(const redisReadTask *task, int elements);
    static void *CreateInteger(const redisReadTask *task, long long value);
    static void *CreateNil(const redisReadTask *task);
    static void FreeObject(void *object);
    bool Room(const redisReadTask *task, std::size_t elements, std::size_t bytes);
    static void *Adopt(const redisReadTask *task, std::unique_ptr<CRedisReply> reply);
    std::size_t Unparsed() const;
    void Fail(std::string why);

    const std::size_t m_maxBytes;
    const std::size_t m_maxElements;
    redisReader *m_reader = nullptr;
    std::size_t m_builtBytes = 0; // of the reply under way
    std::size_t m_builtElements = 0;
    std::string m_why;
};

/// A connection to Redis. Built and used on the io_context's one thread; the owner holds it by
/// a shared_ptr, and so does every operation under way, so a hook may drop the owner's.
class CRedisLink : public std::enable_shared_from_this<CRedisLink>
{
public:
    using CPayload = boost::shared_ptr<std::vector<char>>;

    /// What the link tells its owner; none of them after Close.
    struct CHooks
    {
        std::function<void()> m_connected;
        /// Each whole reply, in the order Redis sent them.
        std::function<void(const CRedisReply &reply)> m_reply;
        /// Once: the connection failed, closed, or sent more than the bound; the link is closed.
        std::function<void(const std::string &why)> m_failed;
    };

    /// What a reply may hold at most unless the link is told otherwise, and what one socket read
    /// takes at most.
    static constexpr std::size_t kMaxElements = 16;
    static constexpr std::size_t kReadChunk = 16 * 1024;

    /// maxReplyElements: the most elements one reply may hold in all.
    CRedisLink(boost::asio::io_context &ioContext,
               std::size_t maxReplyBytes,
               CHooks hooks,
               std::size_t maxReplyElements = kMaxElements);
    CRedisLink(const CRedisLink &) = delete;
    CRedisLink &operator=(const CRedisLink &) = delete;
    ~CRedisLink();

    /// Looks host up and connects to the first of its addresses that takes the connection.
    void Connect(const std::string &host, std::uint16_t port);
    /// Queues a command (sent in order, once connected): the words as bulk strings, then
    /// payload as a last one, which is sent from its own buffer without a copy.
    void Send(const std::vector<std::string_view> &words, CPayload payload = {});
    /// Closes the connection; no hook runs after this.
    void Close();

private:
    struct CCommand
    {
        std::string m_head; // the words, and the payload's length
        CPayload m_payload;
    };

    void OnConnected();
    void StartRead();
    void OnRead(const boost::system::error_code &error, std::size_t size);
    void StartWrite();
    void Fail(const std::string &why);

    boost::asio::ip::tcp::resolver m_resolver;
    boost::asio::ip::tcp::socket m_socket;
    const CHooks m_hooks;
    CRespReader m_reader;
    std::deque<CCommand> m_queue; // waiting to be written, the first ones being written
    std::size_t m_writing = 0;    // commands at the front of m_queue being written
    bool m_connected = false;
    bool m_closed = false;
    std::vector<char> m_readBuffer;
};

/// Any thread: text from Redis fit for one line of stderr: at most about limit characters,
/// anything but printable ASCII as '?'.
std::string PrintableText(std::string_view text, std::size_t limit = 100);
