#pragma once
// The client side of a room with a passphrase, for the load generators: the TLS settings made
// from the passphrase in a file, or the program's end with why.

#include "chat/roomkey.h"
#include "chat/secretfile.h"
#include "chat/tls.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

namespace RelayLoad {

inline std::shared_ptr<CChat::CTlsContext> ClientTls(const std::string &passphraseFile,
                                                     const char *program)
{
    try {
        return std::make_shared<CChat::CTlsContext>(
            CChat::CTlsContext::Role::Client,
            CChat::CRoomKey::Derive(CChat::ReadSecretFile(passphraseFile)));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: %s\n", program, e.what());
        std::exit(2);
    }
}

} // namespace RelayLoad
