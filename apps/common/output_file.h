// The one way the programs write an output file, so that a failure never
// costs the user what was there before:
// - an output that exists and is not a regular file (a device, FIFO, socket
//   or folder) is refused before anything is written;
// - a symbolic link is followed to its final target, which is what gets
//   replaced (the link itself stays), in every program;
// - the bytes go to a temporary created beside the target (O_EXCL, mode
//   0600) and are written through that one descriptor, never reopened by
//   name; on success the temporary is flushed to disk, given the old file's
//   permission bits (and owner, where the process may) or 0666 & ~umask for
//   a new file, and renamed over the target;
// - on any failure, and on SIGINT, SIGTERM, SIGHUP or SIGXFSZ, the
//   temporary is removed and the older file stays untouched.
// Errors are the system's words (strerror), so a full disk says so.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <string>

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();  // abandons an uncommitted output
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Starts writing name. With allowStdout, "-" means standard output
    // (written in place, checked at commit). false with *error saying why
    // (without the file name).
    bool open(const char* name, bool allowStdout, std::string* error);

    // The stream over the temporary (or stdout); valid until commit or
    // abandon. Callers may also write through fd() directly.
    std::FILE* stream() const { return fp_; }
    int fd() const;

    // Flushes, syncs, sets the mode (and owner) and renames the temporary
    // over the target. false with *error; the temporary is removed then.
    bool commit(std::string* error);
    // Removes the temporary; the target is left as it was.
    void abandon();

    // The reason to report for a write that failed inside a codec: the
    // system's words when the disk is full ("No space left on device") or
    // the file size limit was reached, else the codec's own message.
    std::string explain(const std::string& codecError) const;

    // The path that is replaced: the name given, or the final target of
    // the symbolic link it names.
    const std::string& target() const { return target_; }
    const std::string& temporary() const { return temp_; }

private:
    std::FILE* fp_ = nullptr;
    bool toStdout_ = false;
    bool haveOld_ = false;
    mode_t oldMode_ = 0;
    uid_t oldUid_ = 0;
    gid_t oldGid_ = 0;
    std::string target_, temp_;
    int slot_ = -1;  // of the temporary in the signal handler's table
};

// Writes the bytes as the whole content of name through an OutputFile.
// false with *error (without the file name).
bool write_output_file(const char* name, const void* data, size_t size, std::string* error, bool allowStdout = false);

// The final target of a path through any symbolic links (at most 40 hops);
// the path itself when it is not a link. A dangling link gives the path
// the link names. false with errno set when a link cannot be read or the
// chain is too long.
bool resolve_output_path(const char* name, std::string* target);
