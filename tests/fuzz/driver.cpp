// Entry point of one fuzz target, chosen by ICC_FUZZ_TARGET at compile time.
// With ICC_FUZZ_LIBFUZZER it is the libFuzzer callback; otherwise a plain
// main that replays the files (or every file of the folders) it is given, so
// that a finding reproduces without the fuzzer.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "tests/fuzz/targets.h"

#ifdef ICC_FUZZ_LIBFUZZER

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return ICC_FUZZ_TARGET(data, size); }

#else

static int replay(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ICC_FUZZ_TARGET(bytes.data(), bytes.size());
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s file-or-folder...\n", argv[0]);
        return 2;
    }
    int bad = 0;
    unsigned long n = 0;
    for (int i = 1; i < argc; i++) {
        std::filesystem::path arg(argv[i]);
        std::error_code ec;
        if (std::filesystem::is_directory(arg, ec)) {
            std::vector<std::filesystem::path> files;
            for (const auto& e : std::filesystem::recursive_directory_iterator(arg, ec))
                if (e.is_regular_file()) files.push_back(e.path());
            std::sort(files.begin(), files.end());
            for (const auto& f : files) bad |= replay(f), n++;
        } else {
            bad |= replay(arg);
            n++;
        }
    }
    std::printf("replayed %lu input(s)\n", n);
    return bad;
}

#endif
