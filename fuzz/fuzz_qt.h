#pragma once
// For the targets whose parsers use Qt: one QCoreApplication for the process and, where asked,
// the network thread.

#include "fuzz.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <string_view>

namespace fuzzing {

// Creates the application object once (quiet: no log lines for every input).
void qt_init(bool network_thread = false);

inline QByteArray bytes(std::string_view text) {
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

// Runs `fn` on the network thread and waits for it.
void on_network_thread(const std::function<void()>& fn);

} // namespace fuzzing
