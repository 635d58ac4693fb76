#pragma once
// The system asks the program to end (logout, shutdown, kill, Ctrl-C): the request reaches the
// GUI thread as an ordinary call, so that the program ends the way its Quit does and every
// session says goodbye. One implementation file per platform.

#include <QObject>

#include <functional>

namespace shell {

// Calls `quit` on the GUI thread, in `context`'s lifetime, when the process is asked to end.
void on_termination(QObject* context, std::function<void()> quit);

} // namespace shell
