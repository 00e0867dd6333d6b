// Shared between the factory agent's fuzz target and its stand-ins.
#ifndef FUZZ_ATE_STUBS_H
#define FUZZ_ATE_STUBS_H

#include <string>
#include <vector>

// True on the thread that runs the agent for an input, while it does.
extern thread_local bool fuzz_ate_serving;

// The values the pass-phrase setters (Wi-Fi, mesh) got during the input.
extern std::vector<std::string> fuzz_ate_secrets;

#endif
