// The converter's run with a chosen row loop (built as iccconv_bench), so
// that whole runs of the straightforward per-pixel loop can be timed against
// the converter's own without touching its command line.
//
//   iccconv_bench [--reference] [--threads N] [--no-cache] in.bitmap in.icc out.bitmap out.icc intent1 intent2
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "apps/iccconv/conv_run.h"

int main(int argc, char** argv) {
    ConvertOptions options;
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; i++) {
        std::string o = argv[i];
        if (o == "--reference") {
            options.reference = true;
        } else if (o == "--threads" && i + 1 < argc) {
            options.threads = static_cast<unsigned int>(std::strtoul(argv[++i], nullptr, 10));
        } else if (o == "--no-cache") {
            options.pixelCache = false;
        } else {
            std::fputs("usage: iccconv_bench [--reference] [--threads N] [--no-cache] "
                       "in.bitmap in.icc out.bitmap out.icc intent1 intent2\n",
                       stderr);
            return 2;
        }
    }
    // The converter's own name first, so the text printed is the program's.
    std::vector<char*> args;
    static char name[] = "iccconv";
    args.push_back(name);
    for (; i < argc; i++) args.push_back(argv[i]);
    args.push_back(nullptr);
    return iccconv_run_with(static_cast<int>(args.size()) - 1, args.data(), stdout, options);
}
