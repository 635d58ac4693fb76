#pragma once
// The administration commands (user add, user 2fa, invite create, release publish,
// device list).

#include "options.h"
#include "service.h"

namespace rv {

// Runs the command in options.words. A misuse exits with status 2; a refused change throws
// std::runtime_error with the text to show.
void run_admin(Service& service, const Options& options);

} // namespace rv
