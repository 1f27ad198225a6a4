// rupelo-render's run: every picture read, changed and written (or its faces listed) by a
// pool of threads within one memory budget, the failures reported in the order given.
#pragma once

#include "options.h"

namespace cli {

// The run's exit status: 0 all done, 1 some failed, 2 a usage error found only now (two
// pictures with one output).
int run(const Options& o);

// Standard output closed at the end: false, said, when anything written to it was lost.
bool closeOutput();

} // namespace cli
