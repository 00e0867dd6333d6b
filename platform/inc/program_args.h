/* The command line of a daemon that takes no arguments of its own. */
#ifndef PLATFORM_PROGRAM_ARGS_H
#define PLATFORM_PROGRAM_ARGS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Answers the command line before the program does anything else: "--help"
 * prints `usage` to standard output, "--version" prints "NAME VERSION", both
 * with result 0; any other argument (or more than one) prints the first line
 * of `usage` and a hint to standard error, result 2. Without arguments -1:
 * the program goes on. Reads no setting and touches no file. */
int program_args(int argc, char **argv, const char *name, const char *version, const char *usage);

#ifdef __cplusplus
}
#endif

#endif
