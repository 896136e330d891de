#pragma once

// The heap set up for values that one thread allocates and another frees.

namespace Quoin {

/// The user-interface thread, at start-up before any other thread runs: values posted from
/// an I/O thread are freed on the user-interface thread, so the I/O thread's heap gathers
/// the small blocks they leave behind. The C library keeps such blocks in lists that one
/// later large free walks whole, holding the heap's lock for as long: with a million lines
/// shown that was over 100 ms, during which the user-interface thread, freeing the next
/// lines, waited. Small blocks are merged when freed instead. Does nothing where the C
/// library has no such lists.
void SetUpAllocator();

} // namespace Quoin
