// Starting the replaced program file: a grandchild of this process, so that it is detached and
// never waits to be reaped, with only the standard descriptors and a cleaned environment.

#include "release/installer.h"

#include <QFile>
#include <QProcessEnvironment>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace release {

namespace {

// What points a process at its parent's libraries, plugins or temporary unpacked files.
const char* const DROPPED[] = {
    "LD_PRELOAD",
    "LD_LIBRARY_PATH",
    "LD_AUDIT",
    "QT_PLUGIN_PATH",
    "QT_QPA_PLATFORM_PLUGIN_PATH",
    "QML2_IMPORT_PATH",
    "QML_IMPORT_PATH",
    "QTWEBENGINEPROCESS_PATH",
};

bool dropped(const QString& entry) {
    const QString name = entry.left(entry.indexOf(QLatin1Char('=')));
    for (const char* d : DROPPED)
        if (name == QLatin1String(d))
            return true;
    return false;
}

} // namespace

QStringList restart_environment(const QStringList& environment) {
    QStringList out;
    for (const QString& entry : environment)
        if (entry.contains(QLatin1Char('=')) && !dropped(entry))
            out << entry;
    return out;
}

bool restart_detached(const QString& program, const QStringList& args, QString* error) {
    // Everything the child needs is made before fork: after it only async-signal-safe calls.
    const QByteArray path = QFile::encodeName(program);
    std::vector<QByteArray> storage;
    storage.push_back(path);
    for (const QString& a : args)
        storage.push_back(a.toLocal8Bit());
    const std::size_t argc = storage.size();
    for (const QString& e :
         restart_environment(QProcessEnvironment::systemEnvironment().toStringList()))
        storage.push_back(e.toLocal8Bit());
    std::vector<char*> argv, envp;
    for (std::size_t i = 0; i < storage.size(); ++i)
        (i < argc ? argv : envp).push_back(storage[i].data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    // The grandchild reports a failed exec through this pipe; it closes unread on success.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    const long open_max = sysconf(_SC_OPEN_MAX) > 0 ? sysconf(_SC_OPEN_MAX) : 1024;
    const pid_t child = fork();
    if (child < 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        close(report[0]);
        close(report[1]);
        return false;
    }
    if (child == 0) {
        setsid();
        if (fork() != 0)
            _exit(0);
        // Every descriptor above the standard three closes on exec; the report pipe stays
        // writable until then.
        if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
            for (int fd = 3; fd < open_max; ++fd)
                fcntl(fd, F_SETFD, FD_CLOEXEC);
        execve(argv[0], argv.data(), envp.data());
        const int code = errno;
        [[maybe_unused]] ssize_t n = write(report[1], &code, sizeof code);
        _exit(127);
    }
    close(report[1]);
    int status = 0;
    waitpid(child, &status, 0);
    int code = 0;
    ssize_t got;
    do {
        got = read(report[0], &code, sizeof code);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got > 0) {
        *error = QString::fromLocal8Bit(std::strerror(code));
        return false;
    }
    return true;
}

bool put_in_place(const QString& fresh, const QString& exe, QString* error) {
    QFile::setPermissions(fresh, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                     QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                     QFile::ExeOther);
    // One rename: the running file is the old or the new one, never a mix.
    if (std::rename(QFile::encodeName(fresh).constData(), QFile::encodeName(exe).constData()) !=
        0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    return true;
}

} // namespace release
