// How this process's allocator treats freed memory.
#pragma once

namespace tovo {

// Keeps freed memory for reuse instead of handing it back to the system as soon as a little
// of it is free at the top of a heap. Messages of tens of KiB (MCP answers, streamed model
// answers, the JSON built from them) are made and freed many times a second; by default
// glibc gives their pages back after each one and faults them in again for the next, which
// costs more than the work on them. Blocks of 4 MiB and more are still mapped and unmapped
// on their own, and at most 16 MiB free at the top of a heap are kept. Call it once, early.
void keep_freed_memory();

}  // namespace tovo
