// Implementation of the end-to-end run helper: fork and exec the built program
// with a fixed argv[0] in a temporary directory, capturing both streams.
#include "e2e.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

// Runs a program as a child process whose output goes to hidden files in the run's directory, then
// reads those files back once the child has ended. e2e_run chains e2e_start, e2e_wait and
// e2e_read; a caller that must act on a live run calls them itself, waiting before it reads.
// Directories from e2e_tmpdir are recorded in the shared tmp_dirs, which removes them at static
// destruction.
std::string e2e_data(const std::string &name) { return std::string(HOLVEC_TEST_DATA) + "/" + name; }

std::string e2e_golden(const std::string &name) { return e2e_read(e2e_data("golden/" + name)); }

// Every directory handed out is removed when the test process ends, unless
// HOLVEC_KEEP_TMP is set (to inspect the files of a failing run).
namespace {
struct TmpDirs {
    std::vector<std::string> dirs;
    ~TmpDirs()
    {
        if (std::getenv("HOLVEC_KEEP_TMP")) return;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        for (const std::string &d : dirs) std::filesystem::remove_all(d, ec);
    }
};
TmpDirs tmp_dirs;
}  // namespace

std::string e2e_tmpdir()
{
    char tmpl[] = "/tmp/holvecE2EXXXXXX";
    for (int tries = 0; tries < 100; ++tries) {
        // mkdtemp overwrites the X's in place, so the template is restored before each try.
        std::strcpy(tmpl, "/tmp/holvecE2EXXXXXX");
        char *d = mkdtemp(tmpl);
        if (!d) throw std::runtime_error("mkdtemp failed");
        if (std::strchr(d, '-') == nullptr) {
            tmp_dirs.dirs.push_back(d);
            return d;
        }
        // A rejected directory is still empty and not yet in tmp_dirs, so it is removed here.
        rmdir(d);
    }
    throw std::runtime_error("no hyphen-free temporary directory");
}

std::string e2e_read(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool e2e_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

void e2e_write(const std::string &dir, const std::string &name, const std::string &text)
{
    std::ofstream f(dir + "/" + name, std::ios::binary);
    f << text;
}

void e2e_fixture(const std::string &dir, const std::string &name, const std::string &as)
{
    std::string text = e2e_read(e2e_data(name));
    // e2e_read gives empty text for a missing file too; the second test lets a fixture that is
    // really empty through.
    if (text.empty() && !e2e_exists(e2e_data(name))) throw std::runtime_error("missing fixture " + name);
    e2e_write(dir, as.empty() ? name : as, text);
}

E2EStarted e2e_start(const std::string &dir, const std::vector<std::string> &args, int threads,
                     int timeout_s, const std::string &tag, unsigned long fsize)
{
    // The child opens these paths after its chdir, so dir must be absolute. The leading dot hides
    // them from e2e_entries.
    const std::string outp = dir + "/.stdout" + tag, errp = dir + "/.stderr" + tag;
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        int fo = open(outp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int fe = open(errp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fo < 0 || fe < 0) _exit(127);
        dup2(fo, 1);
        dup2(fe, 2);
        if (threads > 0) setenv("OMP_NUM_THREADS", std::to_string(threads).c_str(), 1);
        if (fsize) {
            // Soft and hard limit are both set, and both stay in force across execv.
            rlimit r{(rlim_t)fsize, (rlim_t)fsize};
            setrlimit(RLIMIT_FSIZE, &r);
        }
        // A pending alarm survives execv, so SIGALRM ends an overlong run; on Linux e2e_wait then
        // returns 128 + 14 = 142.
        alarm((unsigned)timeout_s);
        std::vector<char *> av;
        av.push_back(const_cast<char *>("holvec"));
        for (const auto &a : args) av.push_back(const_cast<char *>(a.c_str()));
        av.push_back(nullptr);
        execv(HOLVEC_BIN, av.data());
        // Reached only when execv fails. _exit skips static destructors, so the child does not run
        // ~TmpDirs on the parent's directories.
        _exit(127);
    }
    return {pid, outp, errp};
}

int e2e_wait(const E2EStarted &s)
{
    int st = 0;
    waitpid(s.pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

E2ERun e2e_run(const std::string &dir, const std::vector<std::string> &args, int threads, int timeout_s)
{
    const E2EStarted s = e2e_start(dir, args, threads, timeout_s);
    E2ERun r;
    r.status = e2e_wait(s);
    r.out = e2e_read(s.out_path);
    r.err = e2e_read(s.err_path);
    unlink(s.out_path.c_str());
    unlink(s.err_path.c_str());
    return r;
}

std::vector<std::string> e2e_entries(const std::string &dir)
{
    // Names come in readdir's order, which is unspecified; sort before comparing lists.
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// Matches anywhere in a name, so "a.lock" gives "a.lock " with a trailing blank; an empty result
// means no match.
std::string e2e_leftovers(const std::string &dir)
{
    std::string s;
    for (const std::string &n : e2e_entries(dir))
        if (n.find(".tmp") != std::string::npos || n.find(".lock") != std::string::npos ||
            n.find(".journal") != std::string::npos || n.find(".htt.") != std::string::npos)
            s += n + " ";
    return s;
}

std::string e2e_block_dir()
{
    std::string dir = e2e_tmpdir();
    // The sizes must agree: 0 to 63 in steps of 1 is 64 nodes per axis, and 64 x 64 x 64 = 262144.
    e2e_write(dir, "big.vel",
              "# GVX 1.0\n# DIMENSION 0\n# FORMAT ASCII\n# DESCRIPTION block\n# STRUCTURE 0\n"
              "# SIZE 64 64 64 262144\n# XAXIS 0 63 1\n# YAXIS 0 63 1\n# ZAXIS 0 63 1\n5.0\n");
    e2e_write(dir, "big.dat", "1 0 0 0 10.0\n2 63 0 0 10.5\n3 0 63 0 10.7\n4 63 63 0 10.9\n");
    return dir;
}

std::string e2e_mask(const std::string &text, const std::string &re, const std::string &repl)
{
    // Every match is replaced, and $ sequences in repl, such as $1, expand to captured text.
    return std::regex_replace(text, std::regex(re), repl);
}

std::string e2e_mask_clock(const std::string &log)
{
    // [^\n]* stops at the line end, so the following lines stay unmasked.
    const std::string s = e2e_mask(log, " Date   : [^\n]*\n", " Date   : <date>\n");
    return e2e_mask(s, " CPU    : [^\n]*\n", " CPU    : <cpu>\n");
}

std::vector<std::string> e2e_with(std::vector<std::string> a, const std::vector<std::string> &more)
{
    a.insert(a.end(), more.begin(), more.end());
    return a;
}
