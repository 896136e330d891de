#pragma once

// The relay's secrets (the cluster's Redis password, a room's passphrase) kept out of what the
// system writes of the process: once one is configured, the process is no longer dumpable, so
// a crash leaves no core with the secret in it, and no other process of the same user can
// attach to it or read its memory through /proc.
//
// The other way, madvise(MADV_DONTDUMP) on pages of the secret's own, would keep core dumps
// for everything else, but it protects only the copy on those pages: the command that carries
// a password to Redis, the TLS library's copies of a key, and the heap blocks a string once
// held are ordinary memory, and would all be in the core. The price of the way taken is the
// operator's: a relay with a secret leaves no core dump on a crash (the journal still has the
// signal and the stack the kernel logs), and a debugger attaches only as root.

#include <string>

/// Main thread, before any secret is read: the process is made non-dumpable
/// (prctl(PR_SET_DUMPABLE, 0)). False, with why, where the system refuses.
bool KeepSecretsOutOfCoreDumps(std::string &why);
