/* The trace of the documents sent to the module (PTRACE_JSON): the console
 * form of one document, written when the "json" debug level asks for it.
 * Touches nothing but standard output, under its stdio lock; the document is
 * only read, so any thread may trace. */
#include "adapter.h"

#include "print.h"
#include "prod_common_debug.h"

#include <stdio.h>
#include <time.h>

void kernel_trace_json(int line, const char *func, const cJSON *doc)
{
    if (get_dbg_level("json") <= PROD_DBG_ERROR)
        return;
    char *text = doc ? cJSON_Print(doc) : nullptr;
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    // the stdio lock keeps the two writes of one trace together
    flockfile(stdout);
    printf("\033[0m[%02d-%02d %02d:%02d:%02d] \033[0m", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
           tm.tm_min, tm.tm_sec);
    printf("\033[1;%d;%dm%04d %-20.20s: [%s] >>>> [%s] %s <<<<\n\033[0m", PRINT_BG_BLACK,
           PRINT_FG_PURPLE, line, func ? func : "", get_self_pname(), "json",
           text ? text : "[PTRACE_JSON: out of memory]");
    fflush(stdout);
    funlockfile(stdout);
    cJSON_free(text);
}
