/*
 * Entry point that hands argc and argv to keldrake_main and returns its status.
 */
#include "jobs/process_frame.h"

int main(int argc, char **argv) { return keldrake_main(argc, argv); }
