#pragma once

namespace harrowlin::agent::process_memory {

// Sets the C library's allocator up for a process that serves in bursts (a stream, a transfer)
// and then idles for hours, so that an idle agent comes back near its start size: a block of
// 1 MiB or more (a picture, an encoder's planes) gets a mapping of its own, which goes back to
// the system when it is freed; the free end of a heap goes back once it passes 1 MiB; and the
// threads share at most four heaps instead of taking one each as they meet.
//
// glibc's thresholds otherwise rise as soon as the first large block is freed (up to 32 MiB for
// a mapping of its own, 64 MiB for the free end): pictures then come from the heaps, and the free
// end of every heap but the main one stays resident, which not even giveBack() returns. No lower
// than 1 MiB: 256 KiB file chunks and their encoded copies then still reuse heap memory (with
// 256 KiB they were mapped and unmapped each, and downloads ran a third slower).
// Process-wide; call it early, before the threads that allocate start.
void boundAllocator();

// Gives the memory that the allocator holds free back to the system, also free blocks in the
// middle of a heap. It walks every heap under that heap's lock, which takes a moment after much
// was freed: call it off the networking threads, once a burst has ended.
void giveBack();

}  // namespace harrowlin::agent::process_memory
