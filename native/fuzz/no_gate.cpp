// The built-in converter's fuzz target reads a file in memory: no provider
// request, so no turn of the pacing gate is ever waited for.
#include "gate.hpp"

namespace gate {

Clock::duration waited_on_this_thread() { return Clock::duration::zero(); }

}  // namespace gate
