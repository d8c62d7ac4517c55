#pragma once

#include "base/json.hpp"

namespace corvanta {

// What the page, its build and the tests in other languages must agree with, made from the
// core's own tables: every command with its arguments and run mode (for a daemon command also
// its request, time limit and answer caps), the console manager's time limit per subcommand,
// every preference with its default, every kind of desktop notification. The build writes it as
// contract.json.
Json contract();

}  // namespace corvanta
