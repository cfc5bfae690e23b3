// The encoder's -W option: the error-protection language of comma-separated
// tokens that fills the jpwl_ fields of the encoder parameters.
#ifndef TARNWICK_COMPRESS_JPWL_H
#define TARNWICK_COMPRESS_JPWL_H

#include <cstdint>

#include "tarnwick.h"

// Entries taken so far in the three spec lists, shared by all -W options of
// one command line and zeroed when its parse begins.
struct enc_jpwl_counters {
  int32_t enc_jpwl_tph_count;
  int32_t enc_jpwl_packet_count;
  int32_t enc_jpwl_sens_count;
};

// Reads one -W argument into params and switches error protection on; an
// empty index_file_name (a TKW_PATH_LEN buffer) gets the private name, so
// that the encoder makes the codestream index the protection needs. False
// after the message of the first refused token on the standard error stream.
bool enc_parse_jpwl_option(const char *arg, tkw_encoder_params *params, enc_jpwl_counters *counters,
                           char *index_file_name);

#endif
