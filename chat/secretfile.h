#pragma once
// Secrets that come from a file (a room's passphrase, a Redis password), never from a command
// line, where the process list shows them.

#include <string>

namespace CChat {

/// Any thread: the first line of the file at path, without its line end. Refuses, with a
/// std::runtime_error whose text names the file: a file that cannot be opened or is not a
/// regular file, one that its group or others may read or write (as ssh refuses a readable
/// key), and an empty first line. The text never contains any of the file's content.
std::string ReadSecretFile(const std::string &path);

} // namespace CChat
