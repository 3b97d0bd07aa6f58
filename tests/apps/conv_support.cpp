/*
 * Puts the converter's inputs on disk, runs the converter inside the test process and hands back
 * what it printed. A test typically stores a raster string in a TempFile, passes the path to
 * run_iccconv and reads the written file with read_text. TempFile and CapturedOutput hold their
 * file or stream until destruction, so a path is of use only while its object lives.
 */
#include "tests/apps/conv_support.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "apps/iccconv/conv_run.h"
#include "tests/support/memfile.h"
#include "tests/transform/engine_support.h"

TempFile::TempFile(const std::string& contents, const std::string& suffix) {
    static int counter = 0;
    const char* dir = std::getenv("TMPDIR");
    // The process id keeps test programs running side by side apart, and the counter keeps the
    // files of one program apart.
    path = std::string(dir ? dir : "/tmp") + "/iccconv_test_" + std::to_string(getpid()) + "_" +
           std::to_string(counter++) + suffix;
    // The unnamed stream closes at the end of this statement, so the contents are written out
    // before the path is used.
    std::ofstream(path, std::ios::binary) << contents;
}

TempFile::~TempFile() { std::remove(path.c_str()); }

CapturedOutput::CapturedOutput() : fp(std::tmpfile()) {}

CapturedOutput::~CapturedOutput() {
    if (fp) std::fclose(fp);
}

std::string CapturedOutput::text() {
    std::fflush(fp);
    // After the flush, the write position is the number of bytes printed so far. Reading that many
    // brings the stream back to the same position.
    long n = std::ftell(fp);
    std::string s(static_cast<size_t>(n < 0 ? 0 : n), '\0');
    std::rewind(fp);
    size_t got = std::fread(s.data(), 1, s.size(), fp);
    s.resize(got);
    return s;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool file_exists(const std::string& path) { return std::ifstream(path).good(); }

std::string raster(const std::string& kind, unsigned int w, unsigned int h, const std::vector<unsigned char>& pixels) {
    std::string s = kind + " " + std::to_string(w) + " " + std::to_string(h) + " ";
    s.append(reinterpret_cast<const char*>(pixels.data()), pixels.size());
    return s;
}

std::string run_iccconv(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"iccconv"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of all, which must not change or grow from here on.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    CapturedOutput out;
    iccconv_run(static_cast<int>(all.size()), argv.data(), out.fp);
    return out.text();
}

std::vector<ConvProfiles> conv_profile_sets() {
    using engine_test::kCorpus;
    using engine_test::kData;
    std::vector<ConvProfiles> sets = {{"tests/data", kData + "table_rgb.icc", kData + "lut_lab_rgb.icc",
                                       kData + "lut_cmyk.icc", engine_test::kSamples + "sample_gray.icc",
                                       kData + "v4_para_rgb.icc"}};
    if (engine_test::have_corpus()) {
        std::string v4;
        for (const std::string& p : corpus_profiles()) {
            std::vector<uint8_t> b = read_file_bytes(p);
            // Byte 8 of an ICC profile is its major version. The first match wins, and v4 stays
            // empty when there is none.
            if (b.size() > 8 && b[8] == 4) {
                v4 = p;
                break;
            }
        }
        sets.push_back({"corpus", kCorpus + "srgb.icc", kCorpus + "a98.icc", kCorpus + "default_cmyk.icc",
                        kCorpus + "sgray.icc", v4});
    }
    return sets;
}

bool is_cmyk_profile(const std::string& path) {
    std::vector<uint8_t> b = read_file_bytes(path);
    return b.size() >= 20 && std::memcmp(&b[16], "CMYK", 4) == 0;
}
