#pragma once

// Who may connect to a server: networks allowed and denied, and how many connections one
// address and the whole server may hold. A server checks each accepted socket against them
// before it becomes a session; nothing here changes what travels on the wire.

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CChat {

/// Why a connection was closed right after its accept, before it became a session.
enum class CRefusal {
    NotAllowed,         ///< its address matches no allowed network, or a denied one
    TooManyFromAddress, ///< its address holds as many connections as it may
    RoomFull,           ///< the server holds as many connections as it may
    Handshake,          ///< the room has a passphrase and its TLS handshake failed or took too long
};

/// Any thread: address, an IPv4 peer that reached an IPv6 socket (::ffff:a.b.c.d) as IPv4.
boost::asio::ip::address PlainAddress(const boost::asio::ip::address &address);

/// An IPv4 or IPv6 network: an address and the number of its leading bits that count.
class CNetwork
{
public:
    /// Any thread: "192.168.0.0/24", "fd00::/8", or a bare address for that one host. An IPv6
    /// network within ::ffff:0:0/96 is taken as the IPv4 network it maps. None for anything
    /// else (no address, a prefix out of range, bits set past the prefix, a zone), with error
    /// saying what is wrong with text.
    static std::optional<CNetwork> Parse(std::string_view text, std::string &error);

    /// Any thread: whether address lies in the network; an IPv4-mapped IPv6 address is taken
    /// as its IPv4 address.
    bool Contains(const boost::asio::ip::address &address) const;
    /// Any thread: as Parse reads it back, always with its prefix ("10.0.0.7/32").
    std::string Text() const;

    bool operator==(const CNetwork &other) const = default;

private:
    CNetwork(boost::asio::ip::address base, unsigned prefix);

    boost::asio::ip::address m_base; // its bits past the prefix all zero
    unsigned m_prefix = 0;
};

/// The rules a server admits connections by.
struct CAdmission
{
    /// When any is given, only peers within one of them are kept.
    std::vector<CNetwork> m_allow;
    /// A peer within one of them is refused, whatever m_allow says.
    std::vector<CNetwork> m_deny;
    /// The most connections at once from one address; 0: no limit.
    std::size_t m_maxPerAddress = 0;
    /// The most connections at once in all; 0: no limit.
    std::size_t m_maxClients = 0;

    /// Any thread: whether the lists let a peer at address in (a denial always wins).
    bool Allows(const boost::asio::ip::address &address) const;
    /// Any thread: whether either limit is set, so that connections must be counted.
    bool Counts() const { return m_maxPerAddress > 0 || m_maxClients > 0; }
    /// Any thread: whether no rule is set at all: everyone is admitted, nothing counted.
    bool Open() const { return m_allow.empty() && m_deny.empty() && !Counts(); }
};

/// The connections a server holds now by their address, under the limits of its rules. Any
/// thread: every function takes the gate's own lock.
class CAdmissionGate : public std::enable_shared_from_this<CAdmissionGate>
{
public:
    /// One admitted connection's place in the counts, given back by Release or at its end.
    class CTicket
    {
    public:
        CTicket() = default;
        CTicket(CTicket &&other) noexcept;
        CTicket &operator=(CTicket &&other) noexcept;
        CTicket(const CTicket &) = delete;
        CTicket &operator=(const CTicket &) = delete;
        ~CTicket() { Release(); }

        /// Any thread: gives the place back; once, later calls do nothing.
        void Release();

    private:
        friend class CAdmissionGate;
        std::shared_ptr<CAdmissionGate> m_gate;
        boost::asio::ip::address m_address;
    };

    explicit CAdmissionGate(CAdmission rules);

    /// Any thread: a connection from peer is admitted (nothing, ticket holding its place while
    /// the rules count), or refused for the reason returned (ticket left as it was). A denied
    /// or unlisted address is NotAllowed before any count is looked at.
    std::optional<CRefusal> Admit(const boost::asio::ip::address &peer, CTicket &ticket);

    /// Any thread: the connections counted now, from address (0 for none) and in all.
    std::size_t Holding(const boost::asio::ip::address &address) const;
    std::size_t Holding() const;

    const CAdmission &Rules() const { return m_rules; }

private:
    void Release(const boost::asio::ip::address &address);

    const CAdmission m_rules;
    mutable std::mutex m_mutex;
    std::map<boost::asio::ip::address, std::size_t> m_perAddress; // none with 0
    std::size_t m_total = 0;
};

/// Refusals as a log reports them: at most one a second per address, and never more addresses
/// remembered than kMostAddresses, so a flood from many addresses costs bounded memory (a
/// refusal from a new address while the table is full of recent ones goes unreported). Any
/// thread.
class CRefusalThrottle
{
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kEvery{1};
    static constexpr std::size_t kMostAddresses = 4096;

    /// Whether a refusal of a peer at address at now is to be reported; if so, the next one
    /// from that address is not before now + kEvery.
    bool Report(const boost::asio::ip::address &address, Clock::time_point now = Clock::now());

private:
    std::mutex m_mutex;
    // When each address was last reported, and the same oldest first to forget them in order.
    std::map<boost::asio::ip::address, Clock::time_point> m_last;
    std::deque<std::pair<Clock::time_point, boost::asio::ip::address>> m_order;
    Clock::time_point m_latest{};
};

} // namespace CChat
