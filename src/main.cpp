/*
 * Hands the command line to brisel::run and returns its result as the exit status.
 */
#include "shell/run.hpp"

int main(int argc, char** argv) { return brisel::run(argc, argv); }
