#include "chat/secretfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace CChat {

namespace {

// A secret is one line; a file much larger than that is not a secret file.
constexpr std::size_t kMostBytes = 64 * 1024;

[[noreturn]] void Refuse(const std::string &path, const std::string &why)
{
    throw std::runtime_error(path + ": " + why);
}

} // namespace

std::string ReadSecretFile(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        Refuse(path, std::strerror(errno));
    struct Closer
    {
        int m_fd;
        ~Closer() { ::close(m_fd); }
    } closer{fd};
    struct stat status = {};
    if (::fstat(fd, &status) != 0)
        Refuse(path, std::strerror(errno));
    if (!S_ISREG(status.st_mode))
        Refuse(path, "not a regular file");
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        Refuse(path, "others may read or change this file; make it private with chmod 600");
    std::string text;
    char buffer[4096];
    while (text.size() < kMostBytes) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            Refuse(path, std::strerror(errno));
        }
        if (got == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.find('\n') != std::string::npos)
            break;
    }
    std::fill(buffer, buffer + sizeof buffer, '\0');
    const std::size_t end = text.find_first_of("\r\n");
    std::string line = text.substr(0, end);
    std::fill(text.begin(), text.end(), '\0');
    if (line.empty())
        Refuse(path, "the first line is empty");
    return line;
}

} // namespace CChat
