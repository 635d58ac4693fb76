/*
 * Renames a file without replacing an existing target, first through renameat2 with its no-replace
 * flag and, where that is not supported, through a hard link followed by removal of the old name.
 */
#include "transfer/rename.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace files {

RenameResult rename_no_replace(const QString& from, const QString& to, QString* error) {
    const QByteArray src = QFile::encodeName(from);
    const QByteArray dst = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, src.constData(), AT_FDCWD, dst.constData(), RENAME_NOREPLACE) == 0)
        return RenameResult::ok;
    // errno is saved at once because later calls may overwrite it.
    int code = errno;
    if (code == EINVAL || code == ENOSYS) {
        // A file system without the no-replace flag: a hard link refuses an existing name too.
        if (::link(src.constData(), dst.constData()) == 0) {
            ::unlink(src.constData());
            // During this fallback both names briefly point to the same file.
            return RenameResult::ok;
        }
        // The link's own error takes over, so a taken name gives EEXIST on this path as well.
        code = errno;
    }
    if (error)
        *error = QString::fromLocal8Bit(std::strerror(code));
    return code == EEXIST ? RenameResult::exists : RenameResult::failed;
}

} // namespace files
