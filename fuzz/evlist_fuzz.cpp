// Fuzz target of the event list reader ("-E"): every input is read as a list file, opened by
// name as the many-event run opens it. A list the reader accepts names at least one event, and
// each event is its own line of the input with the line end and the blanks around it dropped:
// no control character, not empty, not a comment, not longer than a folder name may be, the
// lines in increasing order.
#include "fuzz_harness.h"
#include "hlv_batch.h"

static FuzzFile file;

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_file_target_init(file); }

// Line n (from 1) of the input, without its line end.
static std::string input_line(const uint8_t *data, size_t size, int n)
{
    size_t a = 0;
    for (int l = 1; l < n && a < size; ++l) {
        const void *nl = std::memchr(data + a, '\n', size - a);
        if (!nl) return "";
        a = (size_t)((const uint8_t *)nl - data) + 1;
    }
    size_t b = a;
    while (b < size && data[b] != '\n') ++b;
    return std::string((const char *)data + a, b - a);
}

static void check_accepted(const std::vector<BtEvent> &ev, const uint8_t *data, size_t size)
{
    if (ev.empty() || ev.size() > BT_EVENTS_MAX) std::abort();
    int last = 0;
    for (const BtEvent &e : ev) {
        if (e.line <= last || !e.fail.empty() || e.status != -1 || e.timed_out) std::abort();
        last = e.line;
        const std::string &d = e.dir;
        if (d.empty() || d.size() > BT_FOLDER_MAX || d[0] == '#' || d[0] == ' ' || d.back() == ' ') std::abort();
        for (unsigned char c : d)
            if (c < 0x20 || c == 0x7f) std::abort();
        // The line holds the name and nothing else but blanks and a CR.
        std::string line = input_line(data, size, e.line);
        while (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t at = line.find(d);
        if (at == std::string::npos || line.find_first_not_of(" \t") != at ||
            line.find_last_not_of(" \t") != at + d.size() - 1)
            std::abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    file.set(data, size);
    FILE *f = std::fopen(file.name, "r");
    if (!f) std::abort();
    std::vector<BtEvent> ev;
    if (bt_read_list(f, file.name, &ev) == 0) check_accepted(ev, data, size);
    std::fclose(f);
    return 0;
}
