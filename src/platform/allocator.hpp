#pragma once
// Process-wide settings of the C library's allocator, made once at program start.

namespace platform {

// Keeps freed memory of the allocator's heaps for reuse instead of returning it to the
// system after every burst, and grows a heap in large steps. The workers of a folder upload
// build and free thousands of small objects per photo (the EXIF decode above all): with the
// default settings each heap grows and shrinks again for every file, which costs a system
// call to change the mapping and fresh zeroed pages each time. Call before any thread starts.
void tune_allocator();

}  // namespace platform
