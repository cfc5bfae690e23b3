// The encoder program's command line: options into the encoder parameters,
// the batch record, the RAW geometry and the index file name.
#ifndef TARNWICK_COMPRESS_CMDLINE_H
#define TARNWICK_COMPRESS_CMDLINE_H

#include "opt_parser.h"
#include "tarnwick.h"
#include "tool_records.h"

extern const opt_long_option enc_long_options[];
extern const int enc_long_option_count;
extern const char enc_short_options[];

// Parses the whole command line. params must hold the library's defaults and
// folder must be zeroed; index_file_name is a TKW_PATH_LEN buffer. Returns 0
// to go on, or 1 when the run must end with status 1 (a refused option, -h,
// or a failed consistency check) after its messages.
int enc_parse_options(int argc, char *argv[], tkw_encoder_params *params, batch_folder *folder, raw_params *raw,
                      char *index_file_name);

// Reads the -POC argument, changes "T%d=%d,%d,%d,%d,%d,%4s" separated by '/',
// into params->pocs and params->num_pocs. False, after the message, for more
// changes than the parameters hold, a change for no tile (neither -1 nor 1 to
// 65535), a change outside the ranges of its other fields, or one whose
// progression order is unknown.
bool enc_parse_progression_changes(const char *arg, tkw_encoder_params *params);

// The option values that the image read decides about: false, after the
// message, for a progression change that starts at a component the image
// does not have (its number would not fit the change's field, or names
// nothing), or for -t tiles that cut the image into more than 65535 tiles.
bool enc_check_image_options(const tkw_encoder_params *params, const tkw_image *image);

// The progression order named by the first four characters of text, or
// TKW_PROG_UNKNOWN.
tkw_prog_order enc_progression_from_name(const char *text);

// True for the formats the encoder reads images from.
bool enc_is_image_input_format(file_format format);

// Prints the encoder's help text on the standard output stream.
void enc_print_usage();

#endif
