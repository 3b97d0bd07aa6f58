/*
 * Backs profiles and tag dumps with memory instead of files on disk, and finds the profiles
 * installed on the machine. A fixture takes over the bytes first and then wraps them in a memory
 * file, which works directly on the vector, so that vector must not be resized while the file
 * exists. Printed text takes another path and is appended to a string.
 */
#include "tests/support/memfile.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

std::vector<uint8_t> read_file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

ProfileFromBytes::ProfileFromBytes(std::vector<uint8_t> bytes, icmAlloc* al, bool allowV4) : data(std::move(bytes)) {
    p = al ? new_icc_with_allocator(al) : new_icc();
    if (p == nullptr) return;
    p->allowV4 = allowV4;
    f = al ? new_icmFileMem_with_allocator(data.data(), static_cast<unsigned int>(data.size()), al)
           : new_icmFileMem(data.data(), static_cast<unsigned int>(data.size()));
    if (f == nullptr) return;
    // When either object could not be made, this line is not reached and status keeps its initial
    // -1.
    status = p->read(f, 0);
}

ProfileFromBytes::~ProfileFromBytes() {
    // The profile goes before the file it reads from; the bytes under both go last, as a member.
    if (p) p->del();
    if (f) f->del();
}

MemSink::MemSink(unsigned int capacity) : buf(capacity) {
    f = new_icmFileMem(buf.data(), capacity);
}

MemSink::~MemSink() {
    if (f) f->del();
}

int StringFile::vprintf(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    // Measuring uses up a va_list, so it runs on a copy and args stays fresh for the real
    // formatting.
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) return n;
    // The extra byte holds the terminating null and is cut off again: "ab" needs 3 bytes here and
    // leaves 2.
    std::string s(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(s.data(), s.size(), format, args);
    s.resize(static_cast<size_t>(n));
    text += s;
    return n;
}

std::string corpus_dir() { return "/usr/share/color/icc"; }

bool corpus_available() { return !corpus_profiles().empty(); }

std::vector<std::string> corpus_profiles() {
    std::vector<std::string> out;
    std::error_code ec;
    if (!std::filesystem::is_directory(corpus_dir(), ec)) return out;
    for (auto it = std::filesystem::recursive_directory_iterator(corpus_dir(), ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (!it->is_regular_file(ec)) continue;
        std::string ext = it->path().extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
        if (ext == ".icc" || ext == ".icm") out.push_back(it->path().string());
    }
    // Directory order is unspecified; sorting gives tests a repeatable list.
    std::sort(out.begin(), out.end());
    return out;
}
