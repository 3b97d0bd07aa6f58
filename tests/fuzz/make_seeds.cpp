// Seed maker for the tag fuzz target: writes every tag of the given profiles
// as one fuzz_tag input (selector byte, then the tag's bytes) into a folder.
//   fuzz_make_seeds OUTDIR profile...
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "icc/core/icc.h"
#include "icc/encoding/signatures.h"
#include "tests/fuzz/targets.h"

static std::string sig_name(unsigned int sig) {
    std::string s;
    for (int i = 3; i >= 0; i--) {
        char c = static_cast<char>((sig >> (8 * i)) & 0xff);
        s += (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ? c : '_';
    }
    return s;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s OUTDIR profile...\n", argv[0]);
        return 2;
    }
    const std::string out = argv[1];
    unsigned long written = 0;
    for (int a = 2; a < argc; a++) {
        std::ifstream in(argv[a], std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.empty() || bytes.size() > 0xffffffffu) continue;
        icc* p = new_icc();
        if (p != nullptr) p->allowV4 = true;  // the version 4 types seed too
        icmFile* f = new_icmFileMem(bytes.data(), static_cast<unsigned int>(bytes.size()));
        if (p != nullptr && f != nullptr && p->read(f, 0) == 0) {
            std::string base = argv[a];
            base = base.substr(base.find_last_of('/') + 1);
            for (unsigned int i = 0; i < p->tagCount; i++) {
                const icmTag& t = p->tags[i];
                // Big tags are cut: the fuzzer works on small inputs.
                if (t.offset >= bytes.size()) continue;
                size_t n = std::min<size_t>(t.size, bytes.size() - t.offset);
                n = std::min<size_t>(n, 1u << 16);
                std::vector<uint8_t> seed;
                seed.push_back(static_cast<uint8_t>(fuzz_tag_selector(t.typeSig)));
                seed.insert(seed.end(), bytes.begin() + t.offset, bytes.begin() + t.offset + n);
                std::ofstream o(out + "/" + base + "." + sig_name(t.tagSig), std::ios::binary);
                o.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
                written++;
            }
        }
        if (p != nullptr) p->del();
        if (f != nullptr) f->del();
    }
    std::printf("wrote %lu tag seeds\n", written);
    return 0;
}
