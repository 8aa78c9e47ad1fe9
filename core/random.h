// Random bytes from the system's cryptographic source.
#pragma once

#include <cstddef>

// Fills the buffer with cryptographically random bytes; false when the system's source fails.
bool Platform_FillRandom(void *buffer, size_t size);

// Fills the buffer with cryptographically random bytes; true (a source that yields nothing is fatal).
bool Core_FillRandom(void *buffer, size_t size);
