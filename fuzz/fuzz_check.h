// The check of a fuzz target: a property that must hold for every input.
// A failed check reports what was expected and aborts, which libFuzzer treats
// as a crash (and keeps the input as its reproducer). The report also goes
// through the sanitizer's own report channel, which stays open when the
// fuzzer runs with its standard error closed (-close_fd_mask=2).
#ifndef FUZZ_FUZZ_CHECK_H
#define FUZZ_FUZZ_CHECK_H

#include <stdio.h>
#include <stdlib.h>

extern "C" __attribute__((weak)) void __sanitizer_report_error_summary(const char *summary);

[[noreturn]] inline void fuzz_check_failed(const char *file, int line, const char *what)
{
    char text[512];
    snprintf(text, sizeof(text), "check failed: %s (%s:%d)", what, file, line);
    fprintf(stderr, "%s\n", text);
    if (__sanitizer_report_error_summary)
        __sanitizer_report_error_summary(text);
    abort();
}

#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond))                                                                               \
            fuzz_check_failed(__FILE__, __LINE__, #cond);                                          \
    } while (0)

#endif
