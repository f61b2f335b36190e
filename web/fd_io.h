// Whole reads and writes on a descriptor, past short counts and signals.
#pragma once

#include <cstddef>

// False when the descriptor fails or ends before size bytes.
bool write_fully(int fd, const char* data, size_t size);
bool read_fully(int fd, char* out, size_t size);
