// The system's secure random source, for WebSocket keys and masks.
#pragma once

#include <cstddef>

#include "error.h"

/// `count` bytes from the system's secure random source (getrandom).
Error secureRandom(void* out, size_t count);
