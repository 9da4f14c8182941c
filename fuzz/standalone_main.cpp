// A small fuzzing engine for compilers without libFuzzer (g++): it replays
// every file of the corpus directories through LLVMFuzzerTestOneInput, then
// mutates them at random (bit flips, byte and number substitutions, inserted
// and deleted runs, dictionary words, splices) until the time is up. It has no
// coverage feedback, so it finds less than libFuzzer, but it runs the same
// targets under the same sanitizers with nothing but the compiler.
//
// Options, in the libFuzzer spelling so that one script drives both engines:
//   -max_total_time=S  -runs=N  -max_len=B  -timeout=S  -seed=N
//   -dict=FILE  -artifact_prefix=PATH  and corpus directories or files.
// A crash (sanitizer report, abort) or a timeout writes the input to
// PATH + "crash-<hash>" or "timeout-<hash>" and ends with a non-zero status.
#include <dirent.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

using Bytes = std::vector<uint8_t>;

// The input being run, for the crash and timeout handlers.
const Bytes *current = nullptr;
std::string artifact_prefix;

// FNV-1a, enough to give crash files distinct names.
uint64_t fnv(const Bytes &b)
{
    uint64_t h = 1469598103934665603ull;
    for (uint8_t c : b) h = (h ^ c) * 1099511628211ull;
    return h;
}

// Writes the current input with plain system calls: it runs from the
// sanitizer's death callback and from a signal handler.
void save_current(const char *kind)
{
    if (!current) return;
    char path[4096];
    std::snprintf(path, sizeof path, "%s%s-%016llx", artifact_prefix.c_str(), kind,
                  (unsigned long long)fnv(*current));
    FILE *f = std::fopen(path, "wb");
    if (f) {
        std::fwrite(current->data(), 1, current->size(), f);
        std::fclose(f);
    }
    const char msg[] = "\n==standalone== input written to ";
    if (write(2, msg, sizeof msg - 1) < 0 || write(2, path, std::strlen(path)) < 0 || write(2, "\n", 1) < 0) {
    }
}

void on_death() { save_current("crash"); }

void on_alarm(int)
{
    const char msg[] = "\n==standalone== timeout\n";
    if (write(2, msg, sizeof msg - 1) < 0) {
    }
    save_current("timeout");
    _exit(70);
}

bool read_file(const std::string &path, Bytes *out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

void load_corpus(const std::string &path, std::vector<Bytes> *pool)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        Bytes b;
        if (read_file(path, &b)) pool->push_back(b);
        return;
    }
    DIR *d = opendir(path.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(path + "/" + e->d_name);
    closedir(d);
    for (const auto &n : names) load_corpus(n, pool);
}

// Dictionary lines in the libFuzzer form: name="text" with \xNN escapes.
std::vector<Bytes> load_dict(const std::string &path)
{
    std::vector<Bytes> words;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        size_t q = line.find('"');
        if (line.empty() || line[0] == '#' || q == std::string::npos) continue;
        size_t e = line.rfind('"');
        if (e <= q) continue;
        Bytes w;
        for (size_t i = q + 1; i < e; ++i) {
            if (line[i] == '\\' && i + 1 < e) {
                char c = line[++i];
                if (c == 'x' && i + 2 < e) {
                    w.push_back((uint8_t)std::stoi(line.substr(i + 1, 2), nullptr, 16));
                    i += 2;
                } else {
                    w.push_back((uint8_t)c);
                }
            } else {
                w.push_back((uint8_t)line[i]);
            }
        }
        if (!w.empty()) words.push_back(w);
    }
    return words;
}

// Texts that probe number parsing and size checks.
const char *const kNumbers[] = {"0", "-1", "1", "2", "3", "-0", "nan", "inf", "-inf", "1e308", "-1e308",
                                "4.9e-324", "2.2e-308", "127", "128", "255", "256", "1000", "1001",
                                "2147483647", "2147483648", "-2147483649", "4294967296",
                                "18446744073709551615", "1099511627776", "1e-5", "0x10", "1.5", " ", "\n",
                                "\r\n", "\t", "#", ":"};

struct Mutator {
    std::mt19937_64 rng;
    std::vector<Bytes> dict;
    size_t max_len;

    size_t pick(size_t n) { return n ? (size_t)(rng() % n) : 0; }

    void insert(Bytes &b, const Bytes &w) { b.insert(b.begin() + (long)pick(b.size() + 1), w.begin(), w.end()); }

    void mutate_once(Bytes &b, const std::vector<Bytes> &pool)
    {
        switch (pick(9)) {
        case 0:
            if (!b.empty()) b[pick(b.size())] ^= (uint8_t)(1u << pick(8));
            break;
        case 1:
            if (!b.empty()) b[pick(b.size())] = (uint8_t)rng();
            break;
        case 2: {
            Bytes w(1 + pick(8));
            for (auto &c : w) c = (uint8_t)rng();
            insert(b, w);
            break;
        }
        case 3:
            if (!b.empty()) {
                size_t at = pick(b.size()), n = 1 + pick(std::min<size_t>(b.size() - at, 64));
                b.erase(b.begin() + (long)at, b.begin() + (long)(at + n));
            }
            break;
        case 4:
            if (!b.empty()) {
                size_t at = pick(b.size()), n = 1 + pick(std::min<size_t>(b.size() - at, 64));
                Bytes w(b.begin() + (long)at, b.begin() + (long)(at + n));
                insert(b, w);
            }
            break;
        case 5:
            if (!dict.empty()) insert(b, dict[pick(dict.size())]);
            break;
        case 6: {
            // Replace one run of digits (a number of the file) by a probing text.
            const char *t = kNumbers[pick(sizeof kNumbers / sizeof *kNumbers)];
            size_t at = pick(b.size() + 1), e = at;
            while (e < b.size() && (isdigit(b[e]) || b[e] == '.' || b[e] == '-' || b[e] == 'e')) ++e;
            b.erase(b.begin() + (long)at, b.begin() + (long)e);
            b.insert(b.begin() + (long)at, t, t + std::strlen(t));
            break;
        }
        case 7: {
            const Bytes &o = pool[pick(pool.size())];
            if (!o.empty()) {
                size_t at = pick(o.size());
                b.resize(pick(b.size() + 1));
                b.insert(b.end(), o.begin() + (long)at, o.end());
            }
            break;
        }
        default:
            if (!b.empty()) b.resize(pick(b.size()));
            break;
        }
    }

    Bytes next(const std::vector<Bytes> &pool)
    {
        Bytes b = pool[pick(pool.size())];
        for (size_t k = 1 + pick(4); k > 0; --k) mutate_once(b, pool);
        if (b.size() > max_len) b.resize(max_len);
        return b;
    }
};

bool option(const char *arg, const char *name, std::string *value)
{
    size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
    *value = arg + n + 1;
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    double max_time = 0;
    long long runs = -1;
    unsigned timeout = 10;
    uint64_t seed = (uint64_t)std::time(nullptr);
    Mutator m{std::mt19937_64(), {}, 4096};
    std::vector<Bytes> pool;
    for (int i = 1; i < argc; ++i) {
        std::string v;
        if (option(argv[i], "-max_total_time", &v)) max_time = std::atof(v.c_str());
        else if (option(argv[i], "-runs", &v)) runs = std::atoll(v.c_str());
        else if (option(argv[i], "-max_len", &v)) m.max_len = (size_t)std::atoll(v.c_str());
        else if (option(argv[i], "-timeout", &v)) timeout = (unsigned)std::atoi(v.c_str());
        else if (option(argv[i], "-seed", &v)) seed = std::strtoull(v.c_str(), nullptr, 10);
        else if (option(argv[i], "-dict", &v)) m.dict = load_dict(v);
        else if (option(argv[i], "-artifact_prefix", &v)) artifact_prefix = v;
        else if (option(argv[i], "-rss_limit_mb", &v) || option(argv[i], "-print_final_stats", &v)) continue;
        else if (argv[i][0] == '-') std::fprintf(stderr, "standalone: option %s ignored\n", argv[i]);
        else load_corpus(argv[i], &pool);
    }
    m.rng.seed(seed);
    if (pool.empty()) pool.emplace_back();
    __sanitizer_set_death_callback(on_death);
    std::signal(SIGALRM, on_alarm);
    // The target may silence the C library's streams; the summary still goes out.
    FILE *report = fdopen(dup(2), "w");
    LLVMFuzzerInitialize(&argc, &argv);

    const size_t seeds = pool.size();
    for (const Bytes &b : pool) {
        current = &b;
        alarm(timeout);
        LLVMFuzzerTestOneInput(b.data(), b.size());
    }
    alarm(0);

    // Mutants are kept now and then, so that later mutations can go deeper
    // than one step from a seed; the pool stays bounded.
    constexpr size_t kPoolMax = 2000;
    long long n = 0;
    const time_t start = std::time(nullptr);
    while ((runs < 0 || n < runs) && (max_time <= 0 || std::difftime(std::time(nullptr), start) < max_time)) {
        if (runs < 0 && max_time <= 0) break;
        Bytes b = m.next(pool);
        current = &b;
        alarm(timeout);
        LLVMFuzzerTestOneInput(b.data(), b.size());
        alarm(0);
        current = nullptr;
        if (m.pick(16) == 0) {
            if (pool.size() < kPoolMax) pool.push_back(std::move(b));
            else if (seeds < kPoolMax) pool[seeds + m.pick(kPoolMax - seeds)] = std::move(b);
        }
        ++n;
    }
    if (report)
        std::fprintf(report, "standalone: %zu seed inputs, %lld mutated inputs in %.0f s, seed %llu, no finding\n",
                     seeds, n, std::difftime(std::time(nullptr), start), (unsigned long long)seed);
    return 0;
}
