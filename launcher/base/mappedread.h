#pragma once

#include <cstddef>

// Reads of a file through a mapping of it that survive the file being cut short meanwhile.
// Another program may truncate a file the launcher has mapped (the player's tools, the game
// itself): a page past the new end then has nothing under it, and touching it raises SIGBUS,
// which would end the launcher. Within readMapped(), such a fault on the guarded range stops
// `read` instead, and readMapped() says so; a fault anywhere else is left to what handled
// SIGBUS before (by default the end of the process).
//
// `read` is left where it faulted, without unwinding: it must only read the range and compute
// (C code such as a decoder or a digest), hold no lock and own nothing that needs a destructor.
// Whatever state it was building is to be thrown away when readMapped() returns false.
bool readMapped(const void* data, std::size_t size, void (*read)(void* context), void* context);

// Calls readMapped() with any callable that fits the rules above.
template<typename Read> bool readMapped(const void* data, std::size_t size, Read& read)
{
    return readMapped(
        data, size, [](void* context) { (*static_cast<Read*>(context))(); }, &read);
}
