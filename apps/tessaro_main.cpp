// The host's command-line tool, as far as the planning command goes:
// tessaro query plan "<request>" [options]; see --help.

#include "tessaro/cli/query_plan.h"

#include <iostream>

int main(int argc, char** argv) { return tessaro::host::cli::run(argc, argv, std::cout, std::cerr); }
