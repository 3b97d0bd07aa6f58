// The number of pixels the engine converts in one block: the rows of a
// chunk are cut into blocks of at most this many pixels, the per-thread
// scratch holds one block, and the vector kernels keep one block on the
// stack. Internal to the engine.
#pragma once

#include <cstddef>

constexpr size_t kIcmBlockPixels = 512;
