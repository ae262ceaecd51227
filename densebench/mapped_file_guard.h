// The guard of a file mapped whole against its shortening while it is read.
// Another program can shorten a mapped file; a read of a page the file no
// longer has then raises SIGBUS, which would end the program without a
// word. While the guard is on, the pages that are gone read as zeros
// instead, and mapped_file_shrank() says that it happened. One file at a
// time is guarded; a SIGBUS of anything else gets the action there was
// before.
#pragma once

#include <cstddef>

// Starts guarding the file's pages [begin, begin + bytes), each `page`
// bytes long; false (nothing changed) when another file is guarded or the
// handler cannot be set.
bool guard_mapped_file(char* begin, std::size_t bytes, std::size_t page);

// Ends the guard, restoring the SIGBUS action there was before.
void end_mapped_file_guard();

// True when a page of the guarded file was found gone since the guard
// started (it then read as zeros).
bool mapped_file_shrank();
