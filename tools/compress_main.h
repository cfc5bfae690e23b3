// The whole run of twcompress, callable in-process.
#ifndef TARNWICK_COMPRESS_MAIN_H
#define TARNWICK_COMPRESS_MAIN_H

// Parses the command line, then reads, encodes and writes one image or every
// image of a batch folder. Returns the exit status, 0 or 1.
int enc_main(int argc, char *argv[]);

#endif
