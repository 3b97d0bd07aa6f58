#include "tests/apps/conv_support.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "apps/iccconv/conv_run.h"

TempFile::TempFile(const std::string& contents, const std::string& suffix) {
    static int counter = 0;
    const char* dir = std::getenv("TMPDIR");
    path = std::string(dir ? dir : "/tmp") + "/iccconv_test_" + std::to_string(getpid()) + "_" +
           std::to_string(counter++) + suffix;
    std::ofstream(path, std::ios::binary) << contents;
}

TempFile::~TempFile() { std::remove(path.c_str()); }

CapturedOutput::CapturedOutput() : fp(std::tmpfile()) {}

CapturedOutput::~CapturedOutput() {
    if (fp) std::fclose(fp);
}

std::string CapturedOutput::text() {
    std::fflush(fp);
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
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    CapturedOutput out;
    iccconv_run(static_cast<int>(all.size()), argv.data(), out.fp);
    return out.text();
}
