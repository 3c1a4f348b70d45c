/*
 * Hands run_cli the arguments after the program name and whether standard error is a terminal.
 */
#include <unistd.h>

#include <iostream>

#include "cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return cardscsi::run_cli(args, std::cout, std::cerr, ::isatty(STDERR_FILENO) != 0, &std::cin);
}
