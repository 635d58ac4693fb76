/*
 * Answers the system queries on POSIX from /proc, the password database and execinfo, and replaces
 * a file's contents by way of a temporary one. The path and login queries turn to a second source
 * when the first gives nothing. The file writer creates, restricts, writes, syncs, closes and
 * renames in that order, so the target name keeps its old contents until the new file is complete.
 */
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
    // applicationFilePath() needs the application object; a call made before it exists gets an
    // empty string.
    if (QCoreApplication::instance())
        return QCoreApplication::applicationFilePath();
    return {};
}

QString login_name() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no limit to report, and 16384 bytes serve then. The entry's
    // texts point into this buffer, so the name is copied out before returning.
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

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>

namespace platform {

namespace {
[[noreturn]] void file_failure(const char* step, const QByteArray& path) {
    throw std::runtime_error(std::string(step) + " " + path.toStdString() + ": " +
                             std::strerror(errno));
}
} // namespace

void write_private_file(const QString& path, const QByteArray& bytes) {
    const QByteArray target = QFile::encodeName(path);
    QByteArray temp = target + ".XXXXXX";
    // mkstemp creates the file with mode 0600 whatever the umask.
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        file_failure("create", temp);
    auto abandon = [&](const char* step) {
        // close and unlink may change errno, which file_failure reads for its message.
        const int saved = errno;
        ::close(fd);
        ::unlink(temp.constData());
        errno = saved;
        file_failure(step, temp);
    };
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0)
        abandon("chmod");
    // write may take fewer bytes than asked: with 4 of 10 taken, the next round sends 6 from
    // offset 4.
    for (qsizetype written = 0; written < bytes.size();) {
        const ssize_t n =
            ::write(fd, bytes.constData() + written, static_cast<size_t>(bytes.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            abandon("write");
        written += n;
    }
    if (::fsync(fd) != 0)
        abandon("sync");
    // abandon() would close the descriptor a second time, so this step cleans up by itself.
    if (::close(fd) != 0) {
        ::unlink(temp.constData());
        file_failure("close", temp);
    }
    if (::rename(temp.constData(), target.constData()) != 0) {
        const int saved = errno;
        ::unlink(temp.constData());
        errno = saved;
        file_failure("rename", target);
    }
}

} // namespace platform
