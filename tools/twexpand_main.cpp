/*
 * Program entry point that returns dec_main's result as exit status.
 */
#include "expand_main.h"

int main(int argc, char *argv[]) { return dec_main(argc, argv); }
