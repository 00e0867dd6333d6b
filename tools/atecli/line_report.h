// The reports of `atecli run`: per unit a JSON document for the line's
// systems and a text page for the station, per batch a summary. Every file
// is written whole or not at all (a temporary file renamed into place).
#ifndef ATECLI_LINE_REPORT_H
#define ATECLI_LINE_REPORT_H

#include "line_unit.h"

#include <string>
#include <vector>

namespace line
{

struct batch_t {
    std::string run;    // the run's name, and its folder's
    std::string folder; // where the reports go
    std::string script; // path of the script
    int in_flight = 1;
    long elapsed_ms = 0;
    std::vector<unit_result_t> units;
};

std::string line_unit_json(const batch_t &batch, const unit_result_t &unit);
std::string line_unit_page(const batch_t &batch, const unit_result_t &unit);
std::string line_summary_json(const batch_t &batch);
// The summary table (unit, verdict, failed step, time), also printed at the end.
std::string line_summary_table(const batch_t &batch);

// Writes content to folder/name through a temporary file in the folder;
// false with *error when it could not be written whole.
bool line_write_whole(const std::string &folder, const std::string &name,
                      const std::string &content, std::string *error);

} // namespace line

#endif
