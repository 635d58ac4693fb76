#pragma once
// The program's parts as the controller tests run them: quick polling, and a direct link over
// loopback only.

#include "shell/program.h"

inline shell::ProgramOptions quick_options() {
    shell::ProgramOptions options;
    options.device.poll_idle_ms = options.device.poll_no_rt_ms = options.device.poll_busy_ms =
        options.device.poll_push_down_ms = 300;
    options.sessions.peer.local_addresses = {QStringLiteral("127.0.0.1")};
    return options;
}
