// Loaded into a program with LD_PRELOAD by the output-safety tests: makes
// one allocation of the program fail, so that every path that runs out of
// memory can be reached from outside.
//   ICC_FAIL_ALLOC_AT=N      the Nth allocation after main starts fails
//                            (operator new throws std::bad_alloc, malloc,
//                            calloc and realloc return NULL)
//   ICC_FAIL_ALLOC_KIND      "new" or "malloc": count only those (default
//                            both)
//   ICC_FAIL_ALLOC_COUNT=F   at exit, write the number counted to file F
// Counting starts when main is entered (through __libc_start_main), so the
// start-up of the C and C++ run-times is never hit.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}

namespace {

std::atomic<bool> g_armed{false};
std::atomic<unsigned long> g_count{0};
unsigned long g_failAt = 0;
bool g_countNew = true, g_countMalloc = true;
const char* g_countFile = nullptr;

// True when this allocation is the one that fails.
bool hit(bool isNew) {
    if (!g_armed.load(std::memory_order_relaxed) || (isNew ? !g_countNew : !g_countMalloc)) return false;
    return g_count.fetch_add(1) + 1 == g_failAt;
}

void write_count() {
    if (g_countFile == nullptr) return;
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%lu\n", g_count.load());
    const int fd = ::open(g_countFile, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return;
    if (::write(fd, text, static_cast<size_t>(n)) < 0) {
    }
    ::close(fd);
}

using MainFn = int (*)(int, char**, char**);
MainFn g_main = nullptr;

int armed_main(int argc, char** argv, char** env) {
    const char* at = std::getenv("ICC_FAIL_ALLOC_AT");
    g_failAt = at != nullptr ? std::strtoul(at, nullptr, 10) : 0;
    if (const char* kind = std::getenv("ICC_FAIL_ALLOC_KIND")) {
        g_countNew = std::strcmp(kind, "malloc") != 0;
        g_countMalloc = std::strcmp(kind, "new") != 0;
    }
    g_countFile = std::getenv("ICC_FAIL_ALLOC_COUNT");
    std::atexit(write_count);
    g_armed.store(true);
    return g_main(argc, argv, env);
}

}  // namespace

extern "C" int __libc_start_main(MainFn main, int argc, char** argv, void (*init)(), void (*fini)(),
                                 void (*rtld_fini)(), void* stack) {
    using Real = int (*)(MainFn, int, char**, void (*)(), void (*)(), void (*)(), void*);
    auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "__libc_start_main"));
    g_main = main;
    return real(armed_main, argc, argv, init, fini, rtld_fini, stack);
}

// A failure looks as the C library's own: NULL with errno ENOMEM.
void* fail_c() {
    errno = ENOMEM;
    return nullptr;
}

extern "C" void* malloc(size_t n) { return hit(false) ? fail_c() : __libc_malloc(n); }
extern "C" void* calloc(size_t a, size_t b) { return hit(false) ? fail_c() : __libc_calloc(a, b); }
extern "C" void* realloc(void* p, size_t n) { return hit(false) ? fail_c() : __libc_realloc(p, n); }

void* operator new(size_t n) {
    if (hit(true)) throw std::bad_alloc();
    void* p = __libc_malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return hit(true) ? nullptr : __libc_malloc(n == 0 ? 1 : n); }
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { __libc_free(p); }
void operator delete[](void* p) noexcept { __libc_free(p); }
void operator delete(void* p, size_t) noexcept { __libc_free(p); }
void operator delete[](void* p, size_t) noexcept { __libc_free(p); }
