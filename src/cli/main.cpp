/*
 * Entry point: hands the arguments to otanote_main and exits with its result.
 */
#include "otanote/otanote.h"

int main(int argc, char **argv) { return otanote_main(argc, argv); }
