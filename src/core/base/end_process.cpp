/*
 * Empties the C++ stream buffers before the C ones they may feed.
 */
#include "base/end_process.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace corvanta {

void end_process(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace corvanta
