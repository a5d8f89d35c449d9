#pragma once
// Process-wide settings of the C library's allocator, made once at program start, and the
// hand-back of what the program freed.

namespace platform {

// For the short runs of one job (corvane-invoke, the benchmarks): keeps freed memory of the
// allocator's heaps for reuse instead of returning it to the system after every burst, and
// grows a heap in large steps. The workers of a folder upload build and free thousands of small
// objects per photo (the EXIF decode above all): with the default settings each heap grows and
// shrinks again for every file, which costs a system call to change the mapping and fresh
// zeroed pages each time. Call before any thread starts.
void tune_allocator();

// For the window, which runs all day: free space at the top of a heap goes back to the system
// beyond a small margin, so that a heap does not keep the high-water mark of the one large job
// its thread once ran. Call before any thread starts.
void tune_allocator_for_window();

// Gives back to the system the whole free pages of every heap: those of free blocks between
// blocks still in use (what a large job freed stays there, held in place by a few live blocks),
// and the free top of the main heap. Takes each heap's lock in turn and passes over its free
// blocks (some tens of ms with many heaps), so it is for after a burst, not for every call.
void release_free_memory();

}  // namespace platform
