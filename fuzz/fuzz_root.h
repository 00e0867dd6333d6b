// A scratch router root for a fuzz target that needs files or tables: a
// fresh directory below $TMPDIR (or /tmp) with var/run, var/log, cfg, etc
// and webroot made, and ROUTER_ROOT set to it. Made once per process, before
// any platform code reads ROUTER_ROOT (call it from LLVMFuzzerInitialize or
// the first input); removed when the process exits normally. A crashing
// process leaves it behind: scripts/fuzz.sh points TMPDIR into a folder of
// its run and removes that.
#ifndef FUZZ_FUZZ_ROOT_H
#define FUZZ_FUZZ_ROOT_H

#include <string>

namespace fuzz
{

// The root's path; the first call makes it (prefix names the target).
const std::string &scratch_root(const char *prefix);

// Writes content into root + rel (rel starts with '/'), making the folders.
void write_root_file(const std::string &rel, const std::string &content);

} // namespace fuzz

#endif
