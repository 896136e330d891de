#pragma once

// The address of a cluster's meeting point, as --cluster names it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

/// Where the cluster meets: redis://HOST:PORT/CHANNEL.
struct CClusterAddress
{
    std::string m_host; ///< a name, or an IPv4 or IPv6 literal (without brackets)
    std::uint16_t m_port = 6379;
    std::string m_channel;

    /// The URL again, an IPv6 host in brackets.
    std::string Url() const;
};

/// Any thread: redis://HOST[:PORT]/CHANNEL, HOST a name, an IPv4 literal or an IPv6 literal in
/// brackets, PORT 1 to 65535, CHANNEL not empty. Nothing else: no user or password, no query,
/// no other scheme; then error says what is wrong.
std::optional<CClusterAddress> ParseClusterUrl(std::string_view url, std::string &error);

/// Any thread: the URL as an error message may repeat it, with what could hold a password left
/// out: a user and password before an @ of the part after "//", and any query or fragment.
std::string ShownClusterUrl(std::string_view url);
