// The factor action as a shell runs it, for quanzop-cli's "factor" and for front ends that feed
// the sieve from elsewhere (quanzop-mpi): signals, progress, the printed report and the exit
// status.
#pragma once

#include "CliCommon.h"
#include "FactorizeNumber.h"

namespace qz::cli {

// Runs FactorizeNumber on `in` with SIGINT, SIGTERM and SIGHUP as Suspend (Abort outside the
// sieve), prints the Results box and the time, and returns the exit status.
int RunFactorAction(CommandContext& ctx, const FactorInputs& in);

} // namespace qz::cli
