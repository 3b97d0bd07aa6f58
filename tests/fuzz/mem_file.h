// A file of the fuzz targets that lives in memory (memfd_create) under a
// name the readers and writers open like any path (/proc/self/fd/N), so
// that nothing is left on disk however the process ends: a crash, a
// timeout or an interrupted libFuzzer run leaves no temporary folder.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

class FuzzMemFile {
public:
    explicit FuzzMemFile(const char* label) : fd_(::memfd_create(label, MFD_CLOEXEC)) {
        if (fd_ >= 0) name_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~FuzzMemFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    FuzzMemFile(const FuzzMemFile&) = delete;
    FuzzMemFile& operator=(const FuzzMemFile&) = delete;

    bool ok() const { return fd_ >= 0; }
    // The path to open; "" when the file could not be made.
    const std::string& name() const { return name_; }

    // Replaces the content with the bytes; false when they cannot be stored.
    bool set(const uint8_t* data, size_t size) {
        if (fd_ < 0 || ::ftruncate(fd_, 0) != 0) return false;
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

private:
    int fd_ = -1;
    std::string name_;
};
