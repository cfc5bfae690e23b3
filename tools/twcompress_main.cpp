/*
 * Program entry point that returns enc_main's result as exit status.
 */
#include "compress_main.h"

int main(int argc, char *argv[]) { return enc_main(argc, argv); }
