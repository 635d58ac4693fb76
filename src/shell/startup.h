#pragma once
// The program's entry: the packaging checks before any GUI exists, the command line, logging,
// the GUI application, the single running copy and the hand-over to the controller.

#include "shell/selftest.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QApplication;
class SingleInstance;

namespace startup {

struct Options {
    bool background = false;
    bool after_update = false;
    std::optional<QString> connect; // absent when --connect was not given
};

// Reads --background, --after-update and --connect (next argument or after "="); everything
// else is ignored. Absent with `error` set for "--connect" without a value.
std::optional<Options> parse_options(const QStringList& args, QString* error);

// The packaging checks: the first "--selftest=PATH" or else "--import-check" over `components`.
// Returns the exit code when one of them ran.
std::optional<int> dispatch_checks(const QStringList& args,
                                   const std::vector<selftest::Component>& components);

// The one-line request a later start hands to the running copy.
QJsonObject handover(const Options& options);

// Quick-support mode's own program, handed the application and the channel once start-up has
// made sure it is the one running copy; its result is the exit code.
using SupportRun = std::function<int(QApplication&, SingleInstance&)>;

// The program: `components` are every part of it, for the import check; `support` runs in
// quick-support mode.
int run(int argc, char** argv, const std::vector<selftest::Component>& components,
        const SupportRun& support = {});
// Every part of the program, each loaded once by the import check.
std::vector<selftest::Component> components();
// The program's entry: "--check-network" on its own, else run() over every component.
int main(int argc, char** argv, const SupportRun& support = {});

} // namespace startup
