#pragma once

// A plain HTTP/1.1 GET to palaver-relay's monitor on loopback, for the end-to-end tests, and the
// numbers of its JSON.

#include "tests/chat/peer.h"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <regex>
#include <string>

namespace PalaverTest {

using namespace std::chrono_literals;

struct CHttpAnswer
{
    int m_status = 0; // 0: no answer
    std::string m_head;
    std::string m_body;
};

/// Everything the peer sends until it closes, within the timeout.
inline std::string ReadAll(CPeer &peer, std::chrono::milliseconds timeout = 5s)
{
    std::string all;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{peer.Fd(), POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0)
            break;
        char chunk[4096];
        const ssize_t got = ::recv(peer.Fd(), chunk, sizeof chunk, 0);
        if (got <= 0)
            break;
        all.append(chunk, std::size_t(got));
    }
    return all;
}

inline CHttpAnswer Request(std::uint16_t port, const std::string &request)
{
    CHttpAnswer answer;
    CPeer peer = CPeer::Connect(port);
    if (!peer.Valid() || !peer.Send(request.data(), request.size()))
        return answer;
    const std::string all = ReadAll(peer);
    std::smatch match;
    if (!std::regex_search(all, match, std::regex("^HTTP/1\\.1 ([0-9]{3}) ")))
        return answer;
    const auto end = all.find("\r\n\r\n");
    answer.m_status = std::stoi(match[1]);
    answer.m_head = all.substr(0, end);
    answer.m_body = end == std::string::npos ? "" : all.substr(end + 4);
    return answer;
}

inline CHttpAnswer Get(std::uint16_t port, const std::string &path)
{
    return Request(port, "GET " + path + " HTTP/1.1\r\nHost: relay\r\n\r\n");
}

/// The number a JSON field "name": N holds; -1 if there is none.
inline long long JsonNumber(const std::string &json, const std::string &name)
{
    std::smatch match;
    if (!std::regex_search(json, match, std::regex("\"" + name + "\": *([0-9]+)")))
        return -1;
    return std::stoll(match[1]);
}

} // namespace PalaverTest
