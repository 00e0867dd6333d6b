// `atecli run`: a factory script against one unit or many at once.
//
//   atecli run (-k KEYFILE | -K HEX) -s SCRIPT [-d DATA.csv] [-o FOLDER] [-r RUN]
//              [-j IN_FLIGHT] [-T DEADLINE] [UNIT...]
//
// Everything (script, data file, units, report folder) is checked before
// anything is sent. The units run in parallel, at most IN_FLIGHT at once,
// each with its own deadline; each unit's reports are written as soon as it
// is done, the batch summary at the end. docs/ate.md describes it all.
//
// Exit status: 0 every unit passed, 1 a unit failed, 2 bad script, data or
// usage (nothing sent), 3 a unit was unreachable (and none failed).
#ifndef ATECLI_LINE_BATCH_H
#define ATECLI_LINE_BATCH_H

// argv[0] is "run".
int line_batch_main(int argc, char **argv);

#endif
