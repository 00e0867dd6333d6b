// The simulated portal module's state as its files below a root hold it
// (the snapshot and the whole changes of its journal), read without the
// module lock: what a reader of the state file saw when the module kept
// its whole state in that one file.
#ifndef TESTS_HARNESS_MODULE_FILE_H
#define TESTS_HARNESS_MODULE_FILE_H

#include "harness.h"

#include <string>

namespace harness
{

// The state's JSON text; "" when the files cannot be read.
std::string module_file(const TempRoot &root);

} // namespace harness

#endif
