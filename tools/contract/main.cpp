// Writes the core's contract (see app/contract.hpp) to the file named by its one argument.
#include <fstream>
#include <iostream>

#include "app/contract.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: corvanta_contract FILE\n";
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << corvanta::contract().dump(2) << '\n';
  out.close();
  if (!out) {
    std::cerr << "corvanta_contract: cannot write " << argv[1] << '\n';
    return 1;
  }
  return 0;
}
