// Memory figures of a process for the benchmarks, from /proc: resident
// memory (VmRSS) and its peak (VmHWM), and private anonymous memory (the
// "Anonymous" field of smaps_rollup: heap, stacks, private mappings; not the
// pages of shared libraries and files, which every other process of the
// router shares). All in KiB; -1 when the process cannot be read.
#ifndef BENCH_MEM_H
#define BENCH_MEM_H

#include <stdlib.h>
#include <sys/types.h>

#include <fstream>
#include <string>

namespace bench
{

struct ProcMem {
    long rss_kb = -1;
    long hwm_kb = -1;
    long anon_kb = -1;
};

inline long proc_field_kb(const std::string &file, const char *field)
{
    std::ifstream in(file);
    size_t n = std::char_traits<char>::length(field);
    for (std::string l; std::getline(in, l);)
        if (l.compare(0, n, field) == 0)
            return atol(l.c_str() + n);
    return -1;
}

inline ProcMem proc_mem(pid_t pid)
{
    std::string dir = "/proc/" + std::to_string(pid);
    ProcMem m;
    m.rss_kb = proc_field_kb(dir + "/status", "VmRSS:");
    m.hwm_kb = proc_field_kb(dir + "/status", "VmHWM:");
    m.anon_kb = proc_field_kb(dir + "/smaps_rollup", "Anonymous:");
    return m;
}

} // namespace bench

#endif
