// What every program promises about its outputs, checked from outside:
// an output that is not a regular file is refused and left alone; a
// symbolic link is written through to its target; the old file keeps its
// mode and owner, and survives a full disk, a file size limit, a signal
// and a memory failure untouched, with no temporary left beside it;
// standard output that cannot be written gives status 1.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/run_program.h"

namespace fs = std::filesystem;

namespace {

struct Child {
    int status = -1;  // exit status, or 128 + signal number
    std::string err;
};

struct ChildOptions {
    std::string stdoutPath = "/dev/null";
    std::vector<std::string> env;  // NAME=VALUE added to the environment
    rlim_t fileSizeLimit = RLIM_INFINITY;
    mode_t umask = 022;
    // When set, the signal is sent once a temporary (".tmp-") appears in
    // watchDir.
    int signal = 0;
    std::string watchDir;
};

bool has_temporary(const std::string& dir) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().filename().string().find(".tmp-") != std::string::npos) return true;
    return false;
}

void remove_temporaries(const std::string& dir) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().filename().string().find(".tmp-") != std::string::npos) fs::remove(e.path(), ec);
}

Child run_child(const std::string& program, const std::vector<std::string>& args, const ChildOptions& o = {}) {
    Child c;
    TempDir io;
    const std::string errPath = io / "stderr";
    const ProgramArgv run(program, args);
    std::vector<std::string> envStore;
    for (char** e = environ; *e != nullptr; e++) envStore.push_back(*e);
    for (const std::string& e : o.env) envStore.push_back(e);
    std::vector<char*> envp;
    for (std::string& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int fo = open(o.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int fe = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int fi = open("/dev/null", O_RDONLY);
        if (fo < 0 || fe < 0 || fi < 0) _exit(126);
        dup2(fi, 0);
        dup2(fo, 1);
        dup2(fe, 2);
        ::umask(o.umask);
        struct rlimit lim {o.fileSizeLimit, o.fileSizeLimit};
        if (o.fileSizeLimit != RLIM_INFINITY) setrlimit(RLIMIT_FSIZE, &lim);
        execve(run.exe.c_str(), run.argv.data(), envp.data());
        _exit(127);
    }
    if (pid < 0) return c;
    int ws = 0;
    if (o.signal != 0) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (waitpid(pid, &ws, WNOHANG) == 0 && std::chrono::steady_clock::now() < until) {
            if (has_temporary(o.watchDir)) {
                kill(pid, o.signal);
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    if (waitpid(pid, &ws, 0) == pid) c.status = exit_status(ws);
    c.err = slurp(errPath);
    return c;
}

std::string data_path(const std::string& name) { return std::string(ICC_SOURCE_DIR) + "/tests/data/" + name; }

// A raw bitmap of noisy pixels (noise so that no compression makes it small).
std::string noisy_bitmap(unsigned int w, unsigned int h) {
    std::string b = "bitmap " + std::to_string(w) + " " + std::to_string(h) + " ";
    uint32_t x = 12345;
    for (size_t i = 0; i < size_t{w} * h * 3; i++) {
        x = x * 1103515245u + 12345u;
        b.push_back(static_cast<char>(x >> 24));
    }
    return b;
}

// The commands that write a file, each with OUT standing for the output.
struct Command {
    const char* name;
    std::string program;
    std::vector<std::string> args;
};

class OutputSafety : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        rgb_ = data_path("table_rgb.icc");
        cmyk_ = data_path("lut_cmyk.icc");
        spit(dir_ / "in.bitmap", noisy_bitmap(64, 48));
        for (const char* ext : {"png", "tif", "jpg", "ppm"}) {
            Child c = run_child("iccraster", {"export", dir_ / "in.bitmap", dir_ / (std::string("in.") + ext)});
            ASSERT_EQ(c.status, 0) << c.err;
        }
        Child c = run_child("iccraster", {"export", "--embed", rgb_, dir_ / "in.bitmap", dir_ / "embedded.png"});
        ASSERT_EQ(c.status, 0) << c.err;
    }

    std::vector<Command> commands() const {
        return {
            {"icclink", "icclink", {"-g", "9", rgb_, cmyk_, "OUT"}},
            {"import", "iccraster", {"import", dir_ / "in.png", "OUT"}},
            {"extract-profile", "iccraster", {"import", "--extract-profile", "OUT", dir_ / "embedded.png", dir_ / "r.bitmap"}},
            {"export", "iccraster", {"export", "--format", "png", dir_ / "in.bitmap", "OUT"}},
            {"convert", "iccraster",
             {"convert", "--quiet", "--input-profile", rgb_, "--output-profile", cmyk_, "--format", "tiff", dir_ / "in.png",
              "OUT"}},
        };
    }

    static std::vector<std::string> with_output(const Command& c, const std::string& out) {
        std::vector<std::string> a = c.args;
        for (std::string& s : a)
            if (s == "OUT") s = out;
        return a;
    }

    TempDir dir_;
    std::string rgb_, cmyk_;
};

TEST_F(OutputSafety, OutputsThatAreNotRegularFilesAreRefusedAndLeftAlone) {
    const std::string node = dir_ / "node", fifo = dir_ / "fifo", folder = dir_ / "folder";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    // A character device like /dev/null, where the system lets us make one.
    const bool haveNode = mknod(node.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
    if (!haveNode) std::printf("note: no device node (mknod needs privileges); FIFO and folder only\n");
    struct Case {
        std::string path;
        const char* words;
        mode_t type;
    };
    std::vector<Case> cases = {{fifo, "(a FIFO)", S_IFIFO}, {folder, "(a folder)", S_IFDIR}};
    if (haveNode) cases.push_back({node, "(a character device)", S_IFCHR});
    for (const Command& cmd : commands())
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(cmd.name) + " -> " + k.path);
            Child c = run_child(cmd.program, with_output(cmd, k.path));
            EXPECT_EQ(c.status, 1) << c.err;
            EXPECT_NE(c.err.find(std::string("not a regular file ") + k.words), std::string::npos) << c.err;
            struct stat st {};
            ASSERT_EQ(lstat(k.path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & S_IFMT, k.type);
            EXPECT_FALSE(has_temporary(dir_.path()));
        }
}

TEST_F(OutputSafety, SymbolicLinksAreWrittenThroughToTheirTargets) {
    const std::string real = dir_ / "real";
    ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
    for (const Command& cmd : commands()) {
        SCOPED_TRACE(cmd.name);
        const std::string target = real + "/target", link = dir_ / "link", dangling = dir_ / "dangling";
        spit(target, "old");
        fs::remove(link);
        fs::remove(dangling);
        fs::remove(real + "/new");
        ASSERT_EQ(symlink("real/target", link.c_str()), 0);  // relative to the link's folder
        ASSERT_EQ(symlink((real + "/new").c_str(), dangling.c_str()), 0);
        for (const std::string& out : {link, dangling}) {
            Child c = run_child(cmd.program, with_output(cmd, out));
            ASSERT_EQ(c.status, 0) << c.err;
            EXPECT_TRUE(fs::is_symlink(out));
        }
        EXPECT_EQ(fs::read_symlink(link), "real/target");
        const std::string written = slurp(target), fresh = slurp(real + "/new");
        EXPECT_GT(written.size(), 3u);
        EXPECT_EQ(written, fresh);  // the same command wrote both
        EXPECT_FALSE(has_temporary(dir_.path()));
        EXPECT_FALSE(has_temporary(real));
    }
    // A loop of links has no target: refused in the system's words.
    const std::string a = dir_ / "loop_a", b = dir_ / "loop_b";
    ASSERT_EQ(symlink("loop_b", a.c_str()), 0);
    ASSERT_EQ(symlink("loop_a", b.c_str()), 0);
    for (const Command& cmd : commands()) {
        SCOPED_TRACE(cmd.name);
        Child c = run_child(cmd.program, with_output(cmd, a));
        EXPECT_EQ(c.status, 1);
        EXPECT_NE(c.err.find("Too many levels of symbolic links"), std::string::npos) << c.err;
        EXPECT_TRUE(fs::is_symlink(a));
    }
}

TEST_F(OutputSafety, TheOldFileKeepsItsModeAndOwnerAndANewOneFollowsTheUmask) {
    const bool root = geteuid() == 0;
    for (const Command& cmd : commands()) {
        SCOPED_TRACE(cmd.name);
        const std::string old = dir_ / "old", fresh = dir_ / "fresh";
        spit(old, "old");
        ASSERT_EQ(chmod(old.c_str(), 0640), 0);
        if (root) {
            ASSERT_EQ(chown(old.c_str(), 4321, 4322), 0);
        }
        fs::remove(fresh);
        ChildOptions o;
        o.umask = 027;
        for (const std::string& out : {old, fresh}) {
            Child c = run_child(cmd.program, with_output(cmd, out), o);
            ASSERT_EQ(c.status, 0) << c.err;
        }
        struct stat st {};
        ASSERT_EQ(stat(old.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        if (root) {
            EXPECT_EQ(st.st_uid, 4321u);
            EXPECT_EQ(st.st_gid, 4322u);
        }
        EXPECT_NE(slurp(old), "old");
        ASSERT_EQ(stat(fresh.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);  // 0666 & ~027
    }
    if (!root) std::printf("note: not root; the owner is not checked\n");
}

// A small file system filled to the last block: every write fails with
// ENOSPC, and the older file of the output's name must stay whole.
TEST_F(OutputSafety, AFullDiskKeepsTheOldFileAndSaysSo) {
    const std::string mnt = dir_ / "small";
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root); the file size limit test injects the failure";
    struct Unmount {
        std::string at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{mnt};
    const std::string old = mnt + "/out";
    spit(old, "the older file");
    {
        // Fill what is left.
        const int fd = open((mnt + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'x');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        while (write(fd, block.data(), 1) > 0) {
        }
        close(fd);
    }
    for (const Command& cmd : commands()) {
        SCOPED_TRACE(cmd.name);
        Child c = run_child(cmd.program, with_output(cmd, old));
        EXPECT_EQ(c.status, 1) << c.err;
        EXPECT_NE(c.err.find("No space left on device"), std::string::npos) << c.err;
        EXPECT_EQ(slurp(old), "the older file");
        EXPECT_FALSE(has_temporary(mnt));
    }
}

// Beyond the file size limit the system sends SIGXFSZ: the temporary goes,
// the program ends by that signal, and the older file stays.
TEST_F(OutputSafety, TheFileSizeSignalRemovesTheTemporary) {
    ChildOptions o;
    o.fileSizeLimit = 4096;
    for (const Command& cmd : commands()) {
        if (std::string(cmd.name) == "extract-profile") continue;  // the profile is smaller than the limit
        SCOPED_TRACE(cmd.name);
        const std::string old = dir_ / "out";
        spit(old, "the older file");
        Child c = run_child(cmd.program, with_output(cmd, old), o);
        EXPECT_EQ(c.status, 128 + SIGXFSZ) << c.err;
        EXPECT_EQ(slurp(old), "the older file");
        EXPECT_FALSE(has_temporary(dir_.path()));
    }
}

TEST_F(OutputSafety, InterruptedConversionsLeaveNoTemporary) {
    // Large enough for the signal to arrive while the output is written.
    spit(dir_ / "big.bitmap", noisy_bitmap(3000, 2000));
    Child e = run_child("iccraster", {"export", dir_ / "big.bitmap", dir_ / "big.ppm"});
    ASSERT_EQ(e.status, 0) << e.err;
    const std::string outDir = dir_ / "outputs";
    ASSERT_EQ(mkdir(outDir.c_str(), 0755), 0);
    const std::string old = outDir + "/out.tif";
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        spit(old, "the older file");
        ChildOptions o;
        o.signal = sig;
        o.watchDir = outDir;
        Child c = run_child("iccraster",
                            {"convert", "--quiet", "--input-profile", rgb_, "--output-profile", cmyk_, dir_ / "big.ppm", old},
                            o);
        EXPECT_EQ(c.status, 128 + sig) << c.err;
        EXPECT_EQ(slurp(old), "the older file");
        EXPECT_FALSE(has_temporary(outDir));
    }
}

TEST_F(OutputSafety, AFailedWriteToStandardOutputGivesStatusOne) {
    struct Case {
        std::string program;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"iccshow", {"-v", "3", cmyk_}},
        {"icceval", {rgb_, "0.5,0.5,0.5"}},
        {"iccshow", {"--help"}},
        {"icceval", {"--help"}},
        {"icclink", {"--help"}},
        {"iccraster", {"--help"}},
        {"iccraster", {"--version"}},
    };
    ChildOptions full;
    full.stdoutPath = "/dev/full";
    for (const Case& k : cases) {
        SCOPED_TRACE(k.program + " " + k.args[0]);
        EXPECT_EQ(run_child(k.program, k.args).status, 0);
        Child c = run_child(k.program, k.args, full);
        EXPECT_EQ(c.status, 1);
        EXPECT_NE(c.err.find(k.program + ": write error"), std::string::npos) << c.err;
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// One allocation made to fail (tests/apps/fail_alloc_preload.cpp), swept
// over the allocations of a conversion of each image format: the program
// ends with status 0 or 1, never by a crash or an escaping exception, says
// why when it fails, and leaves the older output whole with no temporary.
TEST_F(OutputSafety, AMemoryFailureInEachFormatLeavesTheOldOutputAndNoTemporary) {
    if (kSanitized) GTEST_SKIP() << "the allocation hook is not loaded beside the sanitizers' allocator";
    const std::string outDir = dir_ / "outputs";
    ASSERT_EQ(mkdir(outDir.c_str(), 0755), 0);
    const std::string preload = std::string("LD_PRELOAD=") + ICC_FAIL_ALLOC_PRELOAD;
    unsigned int runs = 0, failed = 0, saidMemory = 0, outOfMemory = 0;
    for (const char* ext : {"png", "tif", "jpg", "ppm"}) {
        const std::string in = dir_ / (std::string("in.") + ext), old = outDir + "/out." + ext;
        // --strip: exiv2's XMP toolkit crashes inside its own set-up when
        // one of its allocations fails, which no caller can catch.
        const std::vector<std::string> args = {"convert", "--quiet", "--strip", "--input-profile", rgb_,
                                               "--output-profile", rgb_, in, old};
        for (const char* kind : {"new", "malloc"}) {
            SCOPED_TRACE(std::string(ext) + ", failing " + kind);
            ChildOptions count;
            const std::string countFile = dir_ / "count";
            count.env = {preload, std::string("ICC_FAIL_ALLOC_KIND=") + kind, "ICC_FAIL_ALLOC_COUNT=" + countFile};
            spit(old, "the older file");
            ASSERT_EQ(run_child("iccraster", args, count).status, 0);
            // The output of a run that succeeds; a run that fails after
            // putting its output in place (a failure at the very end) may
            // leave this, any other may leave only the older file.
            const std::string complete = slurp(old);
            const unsigned long total = std::stoul(slurp(countFile));
            ASSERT_GT(total, 0u);
            const unsigned long step = total / 60 + 1;
            for (unsigned long n = 1; n <= total; n += step) {
                SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total));
                spit(old, "the older file");
                ChildOptions o;
                o.env = {preload, std::string("ICC_FAIL_ALLOC_KIND=") + kind, "ICC_FAIL_ALLOC_AT=" + std::to_string(n)};
                Child c = run_child("iccraster", args, o);
                runs++;
                ASSERT_TRUE(c.status == 0 || c.status == 1) << "status " << c.status << ": " << c.err;
                EXPECT_FALSE(has_temporary(outDir)) << "status " << c.status << ": " << c.err;
                remove_temporaries(outDir);  // so that one leftover is reported once
                const std::string now = slurp(old);
                EXPECT_TRUE(now == complete || (c.status == 1 && now == "the older file"))
                    << "status " << c.status << ", " << now.size() << " bytes in the output: " << c.err;
                if (c.status == 1) {
                    failed++;
                    EXPECT_FALSE(c.err.empty());
                    if (c.err.find("memory") != std::string::npos || c.err.find("malloc()") != std::string::npos)
                        saidMemory++;
                    else if (failed - saidMemory <= 8)
                        std::printf("failing %s in %s: %s", kind, ext, c.err.c_str());
                    if (c.err.find("iccraster: out of memory") != std::string::npos) outOfMemory++;
                }
            }
        }
    }
    std::printf("%u runs with one allocation failing: %u failed, %u of them naming memory, %u \"out of memory\"\n", runs,
                failed, saidMemory, outOfMemory);
    EXPECT_GT(outOfMemory, 0u);  // std::bad_alloc reached the top of main
}

}  // namespace
