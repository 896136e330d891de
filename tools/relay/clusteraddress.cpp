#include "clusteraddress.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace {

// A host name as DNS writes it: letters, digits, hyphens, dots.
bool IsHostName(std::string_view host)
{
    return !host.empty() && host.size() <= 253 &&
           std::all_of(host.begin(), host.end(), [](char ch) {
               return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '.';
           });
}

std::string Lower(std::string_view text)
{
    std::string lower(text);
    for (char &ch : lower)
        ch = char(std::tolower(static_cast<unsigned char>(ch)));
    return lower;
}

} // namespace

std::string CClusterAddress::Url() const
{
    const bool v6 = m_host.find(':') != std::string::npos;
    return "redis://" + (v6 ? "[" + m_host + "]" : m_host) + ":" + std::to_string(m_port) + "/" +
           m_channel;
}

std::optional<CClusterAddress> ParseClusterUrl(std::string_view url, std::string &error)
{
    constexpr std::string_view kScheme = "redis://";
    if (url.size() < kScheme.size() || Lower(url.substr(0, kScheme.size())) != kScheme) {
        error = "a cluster URL starts with redis://";
        return std::nullopt;
    }
    std::string_view rest = url.substr(kScheme.size());
    const auto slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    if (authority.find('@') != authority.npos) {
        error = "a cluster URL takes no user or password";
        return std::nullopt;
    }
    CClusterAddress address;
    std::string_view host = authority;
    std::optional<std::string_view> port; // the text after the host's colon, if any
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        boost::system::error_code bad;
        if (close != authority.npos)
            boost::asio::ip::make_address_v6(std::string(authority.substr(1, close - 1)), bad);
        const std::string_view after =
            close == authority.npos ? std::string_view() : authority.substr(close + 1);
        if (close == authority.npos || bad || (!after.empty() && !after.starts_with(':'))) {
            error = "invalid IPv6 address in the cluster URL (in brackets, such as [::1])";
            return std::nullopt;
        }
        host = authority.substr(1, close - 1);
        if (!after.empty())
            port = after.substr(1);
    } else {
        const auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != authority.npos)
            port = authority.substr(colon + 1);
        // All digits and dots: an IPv4 literal, which must be a valid one.
        const bool numeric = !host.empty() && host.find_first_not_of("0123456789.") == host.npos;
        boost::system::error_code bad;
        if (numeric)
            boost::asio::ip::make_address_v4(std::string(host), bad);
        if (!IsHostName(host) || bad) {
            error = "invalid host in the cluster URL (a name, an IPv4 address or an IPv6 "
                    "address in brackets)";
            return std::nullopt;
        }
    }
    address.m_host = std::string(host);
    if (port) {
        unsigned value = 0;
        const char *end = port->data() + port->size();
        const auto [last, failed] = std::from_chars(port->data(), end, value);
        if (port->empty() || failed != std::errc() || last != end || value < 1 || value > 65535) {
            error = "invalid port in the cluster URL (1 to 65535)";
            return std::nullopt;
        }
        address.m_port = std::uint16_t(value);
    }
    const std::string_view channel =
        slash == rest.npos ? std::string_view() : rest.substr(slash + 1);
    if (channel.empty()) {
        error = "the cluster URL names no channel (redis://HOST:PORT/CHANNEL)";
        return std::nullopt;
    }
    if (channel.find_first_of("?#") != channel.npos) {
        error = "a cluster URL takes no query or fragment";
        return std::nullopt;
    }
    if (std::any_of(channel.begin(), channel.end(),
                    [](char ch) { return static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7f; })) {
        error = "the cluster channel has a space or a control character";
        return std::nullopt;
    }
    address.m_channel = std::string(channel);
    return address;
}

std::string ShownClusterUrl(std::string_view url)
{
    constexpr std::string_view kHidden = "***";
    const auto slashes = url.find("//");
    const std::size_t start = slashes == url.npos ? 0 : slashes + 2;
    const std::size_t query = url.find_first_of("?#", start);
    const std::string_view kept = url.substr(0, query);
    const std::size_t authorityEnd = std::min(kept.find('/', start), kept.size());
    const std::size_t at = kept.substr(0, authorityEnd).rfind('@');
    std::string shown;
    if (at != kept.npos && at >= start)
        shown.append(kept.substr(0, start)).append(kHidden).append(kept.substr(at));
    else
        shown.append(kept);
    if (query != url.npos)
        shown.append(1, url[query]).append(kHidden);
    return shown;
}
