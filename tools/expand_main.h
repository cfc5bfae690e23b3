// The whole run of twexpand, callable in-process.
#ifndef TARNWICK_EXPAND_MAIN_H
#define TARNWICK_EXPAND_MAIN_H

// Parses the command line, then reads, decodes and writes one file or every
// file of a batch folder. Returns the exit status, 0 or 1.
int dec_main(int argc, char *argv[]);

#endif
