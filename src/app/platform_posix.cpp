#include "app/platform.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace platform {

QString executable_path() {
    // /proc/self/exe names the real file even when started through a link or a relative path.
    QFileInfo self(QStringLiteral("/proc/self/exe"));
    QString path = self.canonicalFilePath();
    if (!path.isEmpty())
        return path;
    if (QCoreApplication::instance())
        return QCoreApplication::applicationFilePath();
    return {};
}

QString login_name() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_name)
        return QString::fromLocal8Bit(found->pw_name);
    return qEnvironmentVariable("USER");
}

} // namespace platform

#include <execinfo.h>

#include <cstdlib>

namespace platform {

QString backtrace_text() {
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    char** names = ::backtrace_symbols(frames, count);
    QString text;
    for (int i = 0; names && i < count; ++i)
        text += QStringLiteral("  ") + QString::fromLocal8Bit(names[i]) + QLatin1Char('\n');
    std::free(names);
    return text;
}

} // namespace platform
