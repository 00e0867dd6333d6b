/* Command dispatch of the test agent: word splitting, the first-word table,
 * the "Kelvo_mfg" sub-commands, "nvram set" in its two forms (one setting by
 * name, or a list of KEY=VALUE pairs) and the WAN MTU fallback.
 *
 * Handlers take the word count, the words (entries at or beyond count are
 * never read), the output buffer and its size, and return a handler result
 * (ate_types.h). Output starts out empty and is always left terminated. A
 * handler of this build that is missing (its part joins later) is answered
 * with result ATE_RESULT_ERROR and "not available in this build: <name>".
 * Runs on the agent's single thread; no state is kept between requests. */
#ifndef ATE_DISPATCH_H
#define ATE_DISPATCH_H

#include "ate_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*ate_handler_t)(int count, char **words, char *output, int size);
/* One value text in; ATE_SETTER_OK or a failure out. */
typedef int (*ate_setter_t)(const char *value);

enum { ATE_COMMAND_NAME_SIZE = 32, ATE_COMMAND_NUM = 18 };

typedef struct command_entry {
    char name[ATE_COMMAND_NAME_SIZE];
    ate_setter_t setter; /* null: not available in this build */
} command_entry;

/* Splits text in place into at most 32 words (words has 32 entries); the
 * count. Only ' ' separates; a double quote reaches to the next one (quotes
 * stay in the word); with an unmatched quote the count is 0. */
int getArgv(char *text, char **words);

/* Runs the command; the handler result. */
int ateProcess(int count, char **words, char *output, int size);

int ateKelvoMfg(int count, char **words, char *output, int size);
int ateNvram(int count, char **words, char *output, int size);
/* Does nothing; ATE_RESULT_OK. */
int ateEnvram(int count, char **words, char *output, int size);

/* The pair list of the third word, applied through a fresh copy of
 * builtin_command_table. */
int set_all_command(char **words, char *output, int size);
/* The same over the caller's rows (tests drive it with their own setters). */
int ate_set_all_with(const command_entry *rows, int nrows, char **words, char *output, int size);
/* Copies builtin_command_table into rows (ATE_COMMAND_NUM entries). */
void init_command_entry(command_entry *rows);

/* WAN MTU keys by table name, other names ignored; 0 on success (an unknown
 * name counts as success), 1 when the default could not be recorded. */
int set_nvram_value(const char *name, const char *value);

/* Writes "not available in this build: <name>" and returns
 * ATE_RESULT_ERROR. */
int ate_not_built(const char *name, char *output, int size);

#ifdef __cplusplus
}
#endif

#endif
