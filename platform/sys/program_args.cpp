#include "program_args.h"

#include <stdio.h>
#include <string.h>

int program_args(int argc, char **argv, const char *name, const char *version, const char *usage)
{
    if (argc < 2)
        return -1;
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        fputs(usage, stdout);
        return fflush(stdout) == 0 ? 0 : 1;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("%s %s\n", name, version);
        return fflush(stdout) == 0 ? 0 : 1;
    }
    const char *eol = strchr(usage, '\n');
    int first = eol ? (int)(eol - usage) : (int)strlen(usage);
    fprintf(stderr, "%s: unknown argument '%s'\n%.*s\nTry '%s --help'.\n", name, argv[1], first,
            usage, name);
    return 2;
}
