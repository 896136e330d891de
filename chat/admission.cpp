#include "chat/admission.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace CChat {

namespace {

// The address's bytes, most significant first: 4 of IPv4, 16 of IPv6.
std::array<unsigned char, 16> BytesOf(const boost::asio::ip::address &address, std::size_t &count)
{
    std::array<unsigned char, 16> bytes{};
    if (address.is_v4()) {
        const auto v4 = address.to_v4().to_bytes();
        std::copy(v4.begin(), v4.end(), bytes.begin());
        count = v4.size();
    } else {
        bytes = address.to_v6().to_bytes();
        count = bytes.size();
    }
    return bytes;
}

// Whether a and b, both of count bytes, agree in their first prefix bits.
bool SamePrefix(const std::array<unsigned char, 16> &a,
                const std::array<unsigned char, 16> &b,
                unsigned prefix)
{
    const std::size_t whole = prefix / 8;
    if (!std::equal(a.begin(), a.begin() + std::ptrdiff_t(whole), b.begin()))
        return false;
    const unsigned rest = prefix % 8;
    if (rest == 0)
        return true;
    const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

// address with every bit past the prefix cleared.
boost::asio::ip::address Masked(const boost::asio::ip::address &address, unsigned prefix)
{
    std::size_t count = 0;
    auto bytes = BytesOf(address, count);
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned from = unsigned(i) * 8;
        if (from >= prefix)
            bytes[i] = 0;
        else if (prefix - from < 8)
            bytes[i] &= static_cast<unsigned char>(0xff << (8 - (prefix - from)));
    }
    if (address.is_v4())
        return boost::asio::ip::address_v4({bytes[0], bytes[1], bytes[2], bytes[3]});
    return boost::asio::ip::address_v6(bytes);
}

} // namespace

boost::asio::ip::address PlainAddress(const boost::asio::ip::address &address)
{
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    return address;
}

CNetwork::CNetwork(boost::asio::ip::address base, unsigned prefix)
    : m_base(std::move(base))
    , m_prefix(prefix)
{
}

std::optional<CNetwork> CNetwork::Parse(std::string_view text, std::string &error)
{
    const auto slash = text.find('/');
    const std::string_view host = text.substr(0, slash);
    if (host.find('%') != host.npos) {
        error = "an address with a zone (%) is not a network";
        return std::nullopt;
    }
    boost::system::error_code failed;
    auto address = boost::asio::ip::make_address(std::string(host), failed);
    if (failed || host.empty()) {
        error = "not an IPv4 or IPv6 address, nor one with /PREFIX (such as 192.168.0.0/24 or "
                "fd00::/8)";
        return std::nullopt;
    }
    const unsigned bits = address.is_v4() ? 32 : 128;
    unsigned prefix = bits;
    if (slash != text.npos) {
        const std::string_view digits = text.substr(slash + 1);
        const auto [end, code] =
            std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
        if (digits.empty() || code != std::errc() || end != digits.data() + digits.size() ||
            prefix > bits) {
            error = "the prefix after / must be a number from 0 to " + std::to_string(bits);
            return std::nullopt;
        }
    }
    if (Masked(address, prefix) != address) {
        error = "bits are set past the prefix; the network is " +
                Masked(address, prefix).to_string() + "/" + std::to_string(prefix);
        return std::nullopt;
    }
    // A peer that reaches an IPv6 socket over IPv4 is matched as IPv4, so is this network.
    if (address.is_v6() && address.to_v6().is_v4_mapped() && prefix >= 96)
        return CNetwork(PlainAddress(address), prefix - 96);
    return CNetwork(address, prefix);
}

bool CNetwork::Contains(const boost::asio::ip::address &address) const
{
    const boost::asio::ip::address plain = PlainAddress(address);
    if (plain.is_v4() != m_base.is_v4())
        return false;
    std::size_t count = 0;
    return SamePrefix(BytesOf(plain, count), BytesOf(m_base, count), m_prefix);
}

std::string CNetwork::Text() const
{
    return m_base.to_string() + "/" + std::to_string(m_prefix);
}

bool CAdmission::Allows(const boost::asio::ip::address &address) const
{
    const auto within = [&address](const CNetwork &network) { return network.Contains(address); };
    if (std::any_of(m_deny.begin(), m_deny.end(), within))
        return false;
    return m_allow.empty() || std::any_of(m_allow.begin(), m_allow.end(), within);
}

// --- CAdmissionGate ------------------------------------------------------------------------

CAdmissionGate::CTicket::CTicket(CTicket &&other) noexcept
    : m_gate(std::move(other.m_gate))
    , m_address(other.m_address)
{
}

CAdmissionGate::CTicket &CAdmissionGate::CTicket::operator=(CTicket &&other) noexcept
{
    if (this != &other) {
        Release();
        m_gate = std::move(other.m_gate);
        m_address = other.m_address;
    }
    return *this;
}

void CAdmissionGate::CTicket::Release()
{
    if (const auto gate = std::move(m_gate))
        gate->Release(m_address);
}

CAdmissionGate::CAdmissionGate(CAdmission rules)
    : m_rules(std::move(rules))
{
}

std::optional<CRefusal> CAdmissionGate::Admit(const boost::asio::ip::address &peer, CTicket &ticket)
{
    const boost::asio::ip::address address = PlainAddress(peer);
    if (!m_rules.Allows(address))
        return CRefusal::NotAllowed;
    if (!m_rules.Counts())
        return std::nullopt;
    std::lock_guard lock(m_mutex);
    const auto found = m_perAddress.find(address);
    const std::size_t fromAddress = found == m_perAddress.end() ? 0 : found->second;
    if (m_rules.m_maxPerAddress > 0 && fromAddress >= m_rules.m_maxPerAddress)
        return CRefusal::TooManyFromAddress;
    if (m_rules.m_maxClients > 0 && m_total >= m_rules.m_maxClients)
        return CRefusal::RoomFull;
    ++m_perAddress[address];
    ++m_total;
    ticket.Release();
    ticket.m_gate = shared_from_this();
    ticket.m_address = address;
    return std::nullopt;
}

void CAdmissionGate::Release(const boost::asio::ip::address &address)
{
    std::lock_guard lock(m_mutex);
    const auto found = m_perAddress.find(address);
    if (found == m_perAddress.end())
        return;
    if (--found->second == 0)
        m_perAddress.erase(found);
    --m_total;
}

std::size_t CAdmissionGate::Holding(const boost::asio::ip::address &address) const
{
    std::lock_guard lock(m_mutex);
    const auto found = m_perAddress.find(PlainAddress(address));
    return found == m_perAddress.end() ? 0 : found->second;
}

std::size_t CAdmissionGate::Holding() const
{
    std::lock_guard lock(m_mutex);
    return m_total;
}

// --- CRefusalThrottle ----------------------------------------------------------------------

bool CRefusalThrottle::Report(const boost::asio::ip::address &address, Clock::time_point now)
{
    const boost::asio::ip::address plain = PlainAddress(address);
    std::lock_guard lock(m_mutex);
    // Threads may pass times slightly out of order: time never runs back here.
    now = std::max(now, m_latest);
    m_latest = now;
    while (!m_order.empty() && now - m_order.front().first >= kEvery) {
        const auto found = m_last.find(m_order.front().second);
        if (found != m_last.end() && found->second == m_order.front().first)
            m_last.erase(found);
        m_order.pop_front();
    }
    if (m_last.count(plain) > 0 || m_last.size() >= kMostAddresses)
        return false;
    m_last.emplace(plain, now);
    m_order.emplace_back(now, plain);
    return true;
}

} // namespace CChat
