#include "secrets.h"

#include <sys/prctl.h>

#include <cerrno>
#include <cstring>

bool KeepSecretsOutOfCoreDumps(std::string &why)
{
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0)
        return true;
    why = std::strerror(errno);
    return false;
}
