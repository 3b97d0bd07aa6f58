// Running the built programs from tests: the program is found in the
// directory named by ICC_BIN_DIR (set by CTest), else in the build's bin/.
// Standard input, output and error go through files in a temporary folder,
// or through a pseudo-terminal.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

struct RunResult {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

// A temporary folder removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "icc_apps_XXXXXX").string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline std::string program_path(const std::string& name) {
    const char* dir = std::getenv("ICC_BIN_DIR");
    return std::string(dir != nullptr && *dir != '\0' ? dir : ICC_BINARY_DIR "/bin") + "/" + name;
}

// The argument vector of a run: the program's path, the arguments and the
// closing null pointer. It points into the arguments, which must outlive it.
struct ProgramArgv {
    ProgramArgv(const std::string& name, const std::vector<std::string>& args) : exe(program_path(name)) {
        argv.push_back(exe.data());
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
    }
    ProgramArgv(const ProgramArgv&) = delete;
    ProgramArgv& operator=(const ProgramArgv&) = delete;
    std::string exe;
    std::vector<char*> argv;
};

// The status of a finished child: its exit status, or 128 + the signal
// that ended it.
inline int exit_status(int waitStatus) {
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void spit(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs the program with the arguments and the given standard input.
inline RunResult run_program(const std::string& name, const std::vector<std::string>& args,
                             const std::string& input = "") {
    RunResult r;
    TempDir io;
    const std::string in = io / "stdin", out = io / "stdout", err = io / "stderr";
    spit(in, input);
    const ProgramArgv run(name, args);
    pid_t pid = fork();
    if (pid == 0) {
        int fi = open(in.c_str(), O_RDONLY), fo = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
            fe = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fi < 0 || fo < 0 || fe < 0) _exit(126);
        dup2(fi, 0);
        dup2(fo, 1);
        dup2(fe, 2);
        execv(run.exe.c_str(), run.argv.data());
        _exit(127);
    }
    if (pid < 0) return r;
    int ws = 0;
    if (waitpid(pid, &ws, 0) != pid) return r;
    r.status = exit_status(ws);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

// Runs the program with its standard input, output and error on a
// pseudo-terminal; what it printed there comes back in err.
inline RunResult run_on_terminal(const std::string& name, const std::vector<std::string>& args) {
    RunResult r;
    const ProgramArgv run(name, args);
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        execv(run.exe.c_str(), run.argv.data());
        _exit(127);
    }
    if (pid < 0) return r;
    char buf[4096];
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) r.err.append(buf, static_cast<size_t>(n));
    close(master);
    int ws = 0;
    if (waitpid(pid, &ws, 0) == pid) r.status = exit_status(ws);
    return r;
}
