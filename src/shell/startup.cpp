/*
 * Takes the program from its command line to the event loop, in an order where each step relies on
 * the ones before it. run() first serves the packaging checks, which need no display, then parses
 * the options and sets up logging, and only then creates the application. Next it offers its
 * request to a copy that already runs, and exits if one accepts it. Otherwise it opens the channel
 * itself and continues either in support mode or with the App controller. Exit codes set here are
 * 2 for wrong usage, 1 for a failed start and 0 after a hand-over.
 */
#include "shell/startup.h"

#include "app/appenv.h"
#include "app/logging.h"
#include "app/platform.h"
#include "release/release.h"
#include "shell/app.h"
#include "shell/application.h"
#include "shell/selftest.h"
#include "shell/single_instance.h"
#include "shell/termination.h"
#include "ui/models/codes.h"
#include "ui/theme.h"

#include <QTimer>

#include <cstdio>

namespace startup {

namespace {

// After the device reports ready, before a dial from the command line starts.
constexpr int CONNECT_DELAY_MS = 300;

const char USAGE[] = "употреба: vurn [--background] [--connect КОД] [--support] [--invite=ТОКЕН] "
                     "[--after-update]\n";

} // namespace

std::optional<Options> parse_options(const QStringList& args, QString* error) {
    Options options;
    // Walks by index because "--connect" also consumes the argument after it. When an option is
    // repeated, the last one wins.
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& arg = args[i];
        if (arg == QLatin1String("--background")) {
            options.background = true;
        } else if (arg == QLatin1String("--after-update")) {
            options.after_update = true;
        } else if (arg.startsWith(QLatin1String("--connect="))) {
            // Cuts at the first "=": "--connect=123" gives "123". A bare "--connect=" is accepted
            // and gives an empty string, which is still a present value.
            options.connect = arg.mid(arg.indexOf(QLatin1Char('=')) + 1);
        } else if (arg == QLatin1String("--connect")) {
            // The next argument is the code, unless there is none or it is another option.
            if (i + 1 >= args.size() || args[i + 1].startsWith(QLatin1Char('-'))) {
                // The caller may pass null when it does not want the text.
                if (error)
                    *error = QStringLiteral("--connect очаква код");
                return std::nullopt;
            }
            // Moves past the code, so that the loop does not read it as an argument of its own.
            options.connect = args[++i];
        }
    }
    return options;
}

std::optional<int> dispatch_checks(const QStringList& args,
                                   const std::vector<selftest::Component>& components) {
    // The whole list is searched for "--selftest=" first, so it wins even when "--import-check"
    // stands before it.
    for (const QString& arg : args) {
        if (arg.startsWith(QLatin1String("--selftest=")))
            return selftest::run(arg.mid(arg.indexOf(QLatin1Char('=')) + 1));
    }
    if (args.contains(QStringLiteral("--import-check")))
        return selftest::import_check(components);
    return std::nullopt;
}

QJsonObject handover(const Options& options) {
    // A missing code travels as an empty string, which the receiver in run() takes as a request to
    // show the window and not dial.
    return QJsonObject{{QStringLiteral("show"), true},
                       {QStringLiteral("connect"), options.connect.value_or(QString())}};
}

int run(int argc, char** argv, const std::vector<selftest::Component>& components,
        const SupportRun& support) {
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    // Comes before the checks, because the self-test's report already reads values from appenv.
    appenv::init(args);

    // Before any GUI exists, so that they also run where no display can open.
    if (std::optional<int> code = dispatch_checks(args, components))
        return *code;

    QString usage_error;
    const std::optional<Options> options = parse_options(args, &usage_error);
    if (!options) {
        std::fprintf(stderr, "%svurn: грешка: %s\n", USAGE, qPrintable(usage_error));
        return 2;
    }

    QString folder;
    try {
        folder = appenv::data_dir();
    } catch (const std::exception& e) {
        // The log needs this folder, so without it the error can go only to stderr.
        std::fprintf(stderr, "vurn: %s\n", e.what());
        return 1;
    }
    logging::setup(folder);
    logging::install_crash_hook();

#if defined(_WIN32)
    // Windows expects the DPI awareness to be set before the process creates a window, so this
    // stays ahead of the application object.
    platform::declare_dpi_awareness();
#endif
    Application application(argc, argv);
    application.setApplicationName(appenv::APP_NAME);
    application.setOrganizationName(QStringLiteral("Quorl"));
    application.setQuitOnLastWindowClosed(false); // the program lives on without its windows
    application.setStyleSheet(theme::stylesheet());

    SingleInstance single(appenv::APP_ID);
    // Sending must come before listen(). When the name is taken, listen() removes the existing
    // socket and tries again, which could take the channel away from a live copy.
    if (single.send_to_running(handover(*options))) {
        qCInfo(lcMain) << "Програмата вече работи; заявката е предадена";
        return 0;
    }
    // A failure here does not stop the program: listen() logs it, and this copy runs on without
    // receiving hand-overs.
    if (single.listen())
        qCInfo(lcMain).noquote() << appenv::APP_NAME + QLatin1Char(' ') + appenv::APP_VERSION +
                                        QStringLiteral(" работи, канал ") + single.name();

    if (appenv::SUPPORT_MODE) {
        // The default SupportRun is empty, and calling an empty std::function would throw.
        if (!support) {
            qCCritical(lcMain) << "Тази програма няма режим за бърза помощ";
            return 1;
        }
        return support(application, single);
    }

    // Old copies a self-update left beside the program file; quick support never updates.
    release::cleanup_old_versions();
    // Declared after application and single, so it is destroyed before both of them.
    App app(application);
    shell::on_termination(&app, [&app] { app.quit(); });
    QObject::connect(&single, &SingleInstance::message, &app, [&app](const QJsonObject& payload) {
        const QJsonValue code = payload.value(QStringLiteral("connect"));
        qCInfo(lcMain).noquote() << QStringLiteral("Заявка от ново пускане") +
                                        (code.isString() && !code.toString().isEmpty()
                                             ? QStringLiteral(", набиране на ") + code.toString()
                                             : QString());
        app.show_main();
        // A code that is missing, empty or not a string only brings up the window.
        if (code.isString() && !code.toString().isEmpty())
            app.connect_to(code.toString());
    });

    // Without a tray the window is the only way in, also when started in the background.
    if (!options->background || !app.tray())
        app.show_main();

    // The dial waits for device_ready and then 300 ms more. Both the connection and the timer have
    // app as their context, so neither calls into it after it is destroyed.
    if (options->connect) {
        const QString digits = models::digits(*options->connect);
        QObject::connect(&app, &App::device_ready, &app, [&app, digits] {
            QTimer::singleShot(CONNECT_DELAY_MS, &app, [&app, digits] { app.connect_to(digits); });
        });
    }

    app.create_update_installer();
    return application.exec();
}

} // namespace startup
