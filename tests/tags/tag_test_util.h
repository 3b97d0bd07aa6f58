// The tag test helpers now live in tests/support/tag_io.h; this header only
// forwards to it for the tests that still include it by this name.
#pragma once

#include "tests/support/tag_io.h"
