// Self-test of date-window resolution: prints the date-window record of the request made of
// the command-line arguments.

#include "tessaro/common/errors.h"
#include "tessaro/common/json.h"
#include "tessaro/query/services/planner/datefence/datefence.h"

#include <nlohmann/json.hpp>

#include <iostream>
#include <string>

int main(int argc, char** argv) {
  std::string query;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) query += ' ';
    query += argv[i];
  }
  try {
    std::cout << tessaro::write_json(tessaro::datefence::parse(query), tessaro::JsonForm::indented) << '\n';
  } catch (const tessaro::Error& error) {
    std::cerr << "datefence: " << error.kind() << ": " << error.what() << '\n';
    return 1;
  }
  return std::cout.good() ? 0 : 1;
}
