// The decoder program's command line: options into the decoder parameters,
// the batch record and the index file name.
#ifndef TARNWICK_EXPAND_CMDLINE_H
#define TARNWICK_EXPAND_CMDLINE_H

#include "opt_parser.h"
#include "tarnwick.h"
#include "tool_records.h"

extern const opt_long_option dec_long_options[];
extern const int dec_long_option_count;
extern const char dec_short_options[];

// Parses the whole command line. params must hold the library's defaults and
// folder must be zeroed; index_file_name is a TKW_PATH_LEN buffer. Returns 0
// to go on, or 1 when the run must end with status 1 (after its messages).
// An option it does not know only gives a warning.
int dec_parse_options(int argc, char *argv[], tkw_decoder_params *params, batch_folder *folder,
                      char *index_file_name);

// Prints the decoder's help text on the standard output stream.
void dec_print_usage();

#endif
