// iccconv in.bitmap in.icc out.bitmap out.icc intent1 intent2
#include <cstdio>
#include <new>

#include "apps/iccconv/conv_run.h"

// The converter reports everything on standard output and always exits 0;
// a memory failure outside the library's allocator is reported the same way.
int main(int argc, char** argv) {
    try {
        return iccconv_run(argc, argv, stdout);
    } catch (const std::bad_alloc&) {
        std::fputs("out of memory\n", stdout);
        return 0;
    }
}
