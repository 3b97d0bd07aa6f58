#include "apps/common/output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

// ---- Temporaries removed by the signal handler ----
// A fixed table, so that the handler only reads memory that exists before
// the signal: a slot's path is written first, then the slot marked in use.

// Enough for iccraster converting several images at once.
constexpr int kSlots = 32;

struct Slot {
    std::atomic<int> used{0};
    char path[PATH_MAX];
};

Slot g_slots[kSlots];

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGXFSZ};

extern "C" void remove_temporaries_and_die(int sig) {
    for (Slot& s : g_slots)
        if (s.used.load() == 1) ::unlink(s.path);
    // The default action now: the exit status says which signal ended us.
    ::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
}

// Installs the handler for each signal whose action is the default (an
// ignored SIGHUP, as under nohup, stays ignored). Once, also when outputs
// are opened on several threads at once (a static's initialiser runs once).
void install_handlers() {
    static const bool installed = [] {
        for (int sig : kSignals) {
            struct sigaction old {};
            if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
            struct sigaction sa {};
            sa.sa_handler = remove_temporaries_and_die;
            sigemptyset(&sa.sa_mask);
            for (int other : kSignals) sigaddset(&sa.sa_mask, other);
            ::sigaction(sig, &sa, nullptr);
        }
        return true;
    }();
    (void)installed;
}

// The four signals blocked for the life of the object, so that a
// temporary is never created without its slot (or the reverse).
class BlockSignals {
public:
    BlockSignals() {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : kSignals) sigaddset(&set, sig);
        ::sigprocmask(SIG_BLOCK, &set, &old_);
    }
    ~BlockSignals() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }
    BlockSignals(const BlockSignals&) = delete;
    BlockSignals& operator=(const BlockSignals&) = delete;

private:
    sigset_t old_;
};

int take_slot(const std::string& path) {
    if (path.size() >= PATH_MAX) return -1;
    for (int i = 0; i < kSlots; i++) {
        // Claimed (2) before the path is written, in use (1) after, so that
        // two threads never take one slot and the handler never reads half
        // a path.
        int freeSlot = 0;
        if (!g_slots[i].used.compare_exchange_strong(freeSlot, 2)) continue;
        std::memcpy(g_slots[i].path, path.c_str(), path.size() + 1);
        g_slots[i].used.store(1);
        return i;
    }
    return -1;
}

// By index: the paths of other threads' slots are never read.
void release_slot(int slot) {
    if (slot >= 0 && slot < kSlots) g_slots[slot].used.store(0);
}

// What kind of thing a non-regular file is, in words.
const char* file_kind(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a plain file";
}

mode_t current_umask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

bool resolve_output_path(const char* name, std::string* target) {
    std::string path = name;
    for (int hops = 0; hops <= 40; hops++) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            *target = path;
            return true;
        }
        char buf[PATH_MAX];
        const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
        if (n < 0) return false;
        buf[n] = '\0';
        // A relative link is relative to the folder that holds it.
        if (buf[0] == '/' || path.find('/') == std::string::npos)
            path = buf;
        else
            path = folder_of(path) + "/" + buf;
    }
    errno = ELOOP;
    return false;
}

OutputFile::~OutputFile() { abandon(); }

int OutputFile::fd() const { return fp_ != nullptr ? ::fileno(fp_) : -1; }

bool OutputFile::open(const char* name, bool allowStdout, std::string* error) {
    abandon();
    if (allowStdout && std::strcmp(name, "-") == 0) {
        fp_ = stdout;
        toStdout_ = true;
        target_.assign(1, '-');  // (an assignment of "-" trips a GCC 12 -Wrestrict false positive)
        return true;
    }
    if (!resolve_output_path(name, &target_)) {
        *error = std::strerror(errno);
        return false;
    }
    struct stat st {};
    haveOld_ = false;
    if (::stat(target_.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            *error = std::string("not a regular file (") + file_kind(st.st_mode) + "); refusing to replace it";
            return false;
        }
        // A file we may not write stays, as a write in place would fail.
        if (::access(target_.c_str(), W_OK) != 0) {
            *error = std::strerror(errno);
            return false;
        }
        haveOld_ = true;
        oldMode_ = st.st_mode & 07777;
        oldUid_ = st.st_uid;
        oldGid_ = st.st_gid;
    } else if (errno != ENOENT) {
        *error = std::strerror(errno);
        return false;
    }
    install_handlers();
    // The name is made before the file, so that nothing allocates (and may
    // throw) between creating the temporary and recording it.
    std::string tmpl = target_ + ".tmp-XXXXXX";
    int fd = -1;
    {
        BlockSignals blocked;
        fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // O_EXCL, mode 0600
        if (fd < 0) {
            *error = std::strerror(errno);
            return false;
        }
        slot_ = take_slot(tmpl);
        if (slot_ < 0) {
            ::unlink(tmpl.c_str());
            ::close(fd);
            *error = "too many outputs open at once";
            return false;
        }
    }
    temp_.swap(tmpl);
    fp_ = ::fdopen(fd, "wb");
    if (fp_ == nullptr) {
        *error = std::strerror(errno);
        ::close(fd);
        abandon();
        return false;
    }
    return true;
}

void OutputFile::abandon() {
    if (toStdout_) {
        fp_ = nullptr;
        toStdout_ = false;
        return;
    }
    if (fp_ != nullptr) {
        std::fclose(fp_);
        fp_ = nullptr;
    }
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        release_slot(slot_);
        slot_ = -1;
        temp_.clear();
    }
}

bool OutputFile::commit(std::string* error) {
    if (fp_ == nullptr) {
        *error = "no output open";
        return false;
    }
    if (toStdout_) {
        fp_ = nullptr;
        toStdout_ = false;
        errno = 0;
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            *error = errno != 0 ? std::strerror(errno) : "write error";
            return false;
        }
        return true;
    }
    const int fd = ::fileno(fp_);
    errno = 0;
    bool ok = std::fflush(fp_) == 0 && !std::ferror(fp_);
    // A file system that cannot sync (EINVAL) has nothing to sync.
    if (ok && ::fsync(fd) != 0 && errno != EINVAL) ok = false;
    if (ok && haveOld_) {
        // The owner first: changing it may clear the set-user-ID bits that
        // the mode then restores. Where we may not give the file away, at
        // least the group is tried; the mode is set either way.
        if ((oldUid_ != ::geteuid() || oldGid_ != ::getegid()) && ::fchown(fd, oldUid_, oldGid_) != 0)
            (void)::fchown(fd, static_cast<uid_t>(-1), oldGid_);
        errno = 0;
        ok = ::fchmod(fd, oldMode_) == 0;
    } else if (ok) {
        ok = ::fchmod(fd, 0666 & ~current_umask()) == 0;
    }
    if (!ok) {
        *error = errno != 0 ? std::strerror(errno) : "write error";
        abandon();
        return false;
    }
    const int closed = std::fclose(fp_);
    fp_ = nullptr;
    if (closed != 0 || ::rename(temp_.c_str(), target_.c_str()) != 0) {
        *error = std::strerror(errno);
        abandon();
        return false;
    }
    release_slot(slot_);
    slot_ = -1;
    temp_.clear();
    // The rename itself reaches the disk with the folder.
    const int dir = ::open(folder_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return true;
}

std::string OutputFile::explain(const std::string& codecError) const {
    const int f = fd();
    if (f < 0) return codecError;
    struct statvfs vfs {};
    // The super-user may also fill the blocks kept in reserve.
    if (::fstatvfs(f, &vfs) == 0 && (::geteuid() == 0 ? vfs.f_bfree : vfs.f_bavail) == 0)
        return std::strerror(ENOSPC);
    struct rlimit lim {};
    struct stat st {};
    if (::getrlimit(RLIMIT_FSIZE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && ::fstat(f, &st) == 0 &&
        static_cast<rlim_t>(st.st_size) >= lim.rlim_cur)
        return std::strerror(EFBIG);
    return codecError;
}

bool write_output_file(const char* name, const void* data, size_t size, std::string* error, bool allowStdout) {
    OutputFile out;
    if (!out.open(name, allowStdout, error)) return false;
    errno = 0;
    if (size > 0 && std::fwrite(data, size, 1, out.stream()) != 1) {
        *error = errno != 0 ? std::strerror(errno) : "write error";
        return false;
    }
    return out.commit(error);
}
