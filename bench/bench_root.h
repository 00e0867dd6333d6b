// The benchmarks' root keeps its var/ in memory, as /var is on the router
// (a tmpfs): the runtime files (/var/mem.db, /var/mesh.db, the module's
// state, the bus socket) then cost what they cost there, while the kept
// databases under cfg/ stay on the disk of the machine.
#ifndef BENCH_ROOT_H
#define BENCH_ROOT_H

#include "harness.h"

#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace bench
{

// Moves what the root's var/ holds to a new folder under /dev/shm and leaves
// a symbolic link in its place; the folder goes with the object. Make it
// right after the root, before anything opens a file under var/.
class VarInMemory
{
  public:
    explicit VarInMemory(const harness::TempRoot &root)
    {
        char dir[] = "/dev/shm/bench-var-XXXXXX";
        if (!mkdtemp(dir)) {
            perror("bench: /dev/shm");
            return;
        }
        dir_ = dir;
        std::string var = root.file("/var");
        if (harness::sh("cp -a " + var + "/. " + dir_ + " && rm -rf " + var + " && ln -s " + dir_ +
                        " " + var) != 0)
            fprintf(stderr, "bench: var/ stays on disk\n");
    }
    ~VarInMemory()
    {
        if (!dir_.empty())
            harness::sh("rm -rf " + dir_);
    }
    VarInMemory(const VarInMemory &) = delete;
    VarInMemory &operator=(const VarInMemory &) = delete;

  private:
    std::string dir_;
};

} // namespace bench

#endif
