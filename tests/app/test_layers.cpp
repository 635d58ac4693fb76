// The direction of the layers, read from the sources: shell → ui → session → {transfer, link,
// host, service} → app, and the video codecs (video/) below the host side and the windows. A file
// may include its own folder and the folders below it; outside link/ only the link's public headers
// count, and windows never reach the host side or the network loop.

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {

const std::map<QString, std::set<QString>> ALLOWED = {
    {"app", {"app"}},
    {"video", {"video"}},
    {"link", {"link", "app"}},
    {"service", {"service", "app"}},
    {"host", {"host", "link", "video", "app"}},
    {"transfer", {"transfer", "link", "app"}},
    {"session", {"session", "transfer", "link", "host", "service", "video", "app"}},
    {"ui", {"ui", "session", "transfer", "link", "service", "video", "app"}},
    {"release", {"release", "service", "app"}},
    {"shell", {"shell", "ui", "session", "transfer", "link", "host", "service", "release", "app"}},
    {"support",
     {"support", "shell", "ui", "session", "transfer", "link", "service", "release", "app"}},
    // The program's entry, directly in src/.
    {"", {"shell", "support"}},
};

// What the rest of the program may include of the link; its layers stay inside it.
const std::set<QString> LINK_PUBLIC = {"link/peer.h", "link/protocol.h", "link/netcheck.h"};
// The host side and the file engine speak the wire format only; the connection is the session's.
const std::set<QString> LINK_WIRE_ONLY = {"host", "transfer"};
// Headers a folder may not include although their folder is below it.
const std::map<QString, std::set<QString>> BARRED = {
    {"ui", {"app/aio.h"}},
};

// Every include against the direction below `src`, as "file:line: include"; a folder the table
// does not know is one finding.
std::vector<std::string> violations(const QString& src) {
    // Quoted or in angle brackets: src/ is on the include path, so both reach a folder.
    static const QRegularExpression include(
        QStringLiteral(R"re(^\s*#\s*include\s*["<](([a-z_]+)/[^">]+)[">])re"));
    std::vector<std::string> found;
    QDir root(src);
    QDirIterator it(src, {"*.h", "*.cpp"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = root.relativeFilePath(path);
        const QString folder = relative.contains(QLatin1Char('/'))
                                   ? relative.section(QLatin1Char('/'), 0, 0)
                                   : QString();
        const auto allowed = ALLOWED.find(folder);
        if (allowed == ALLOWED.end()) {
            found.push_back(relative.toStdString() + ": folder not in the layer table");
            continue;
        }
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            found.push_back(relative.toStdString() + ": unreadable");
            continue;
        }
        int line_no = 0;
        while (!file.atEnd()) {
            const QString line = QString::fromUtf8(file.readLine());
            ++line_no;
            const QRegularExpressionMatch m = include.match(line);
            if (!m.hasMatch())
                continue;
            const QString header = m.captured(1);
            const QString target = m.captured(2);
            if (!ALLOWED.count(target))
                continue; // a library's header (<gtest/gtest.h>, <libsecret/secret.h>)
            // "session/../host/x.h" would hide where it goes.
            bool ok = allowed->second.count(target) > 0 && !header.contains(QLatin1String(".."));
            if (ok && target == QLatin1String("link") && folder != QLatin1String("link"))
                ok = LINK_WIRE_ONLY.count(folder) ? header == QLatin1String("link/protocol.h")
                                                  : LINK_PUBLIC.count(header) > 0;
            if (const auto barred = BARRED.find(folder); ok && barred != BARRED.end())
                ok = barred->second.count(header) == 0;
            if (!ok)
                found.push_back(relative.toStdString() + ":" + std::to_string(line_no) + ": " +
                                header.toStdString());
        }
    }
    return found;
}

TEST(Layers, TheSourceTreeKeepsTheDirection) {
    const std::vector<std::string> found = violations(QStringLiteral(VURN_SOURCE_DIR "/src"));
    std::string all;
    for (const std::string& v : found)
        all += v + "\n";
    EXPECT_TRUE(found.empty()) << all;
}

// The checker itself, on a small tree: each line names an include and whether it breaks the rule.
TEST(Layers, FindsEveryKindOfBreach) {
    struct Case {
        const char* file;
        const char* include;
        bool breach;
    };
    const Case cases[] = {
        {"ui/viewer/canvas.cpp", "link/protocol.h", false},
        {"ui/viewer/canvas.cpp", "link/stack/sctp.h", true},
        {"ui/main_window.cpp", "link/ice.h", true},
        {"ui/main_window.cpp", "host/capture.h", true},
        {"ui/main_window.cpp", "app/aio.h", true},
        {"ui/main_window.cpp", "app/i18n.h", false},
        {"ui/main_window.cpp", "shell/app.h", true},
        {"session/session.cpp", "link/peer.h", false},
        {"session/session.cpp", "ui/viewer/frame_image.h", true},
        {"app/vault.cpp", "service/api.h", true},
        {"link/stack/ice.cpp", "link/stack/dtls.h", false},
        {"transfer/file_link.cpp", "session/session.h", true},
        {"transfer/file_link.cpp", "link/protocol.h", false},
        {"host/capture.cpp", "link/peer.h", true},
        {"shell/program.cpp", "session/session.h", false},
        {"main.cpp", "shell/startup.h", false},
        {"gadgets/thing.cpp", "app/aio.h", true},
        {"ui/main_window.cpp", "<host/capture.h>", true},
        {"ui/main_window.cpp", "<QWidget>", false},
        {"ui/main_window.cpp", "<libsecret/secret.h>", false},
        {"ui/main_window.cpp", "session/../host/capture.h", true},
        // Quick support sits on the shell; its windows are ui's and keep ui's rules.
        {"support/support_app.cpp", "shell/program.h", false},
        {"support/support_app.cpp", "ui/support/control_bar.h", false},
        {"support/support_app.cpp", "host/capture.h", true},
        {"support/support_app.cpp", "link/stack/sctp.h", true},
        {"ui/support/control_bar.cpp", "support/support_app.h", true},
        {"ui/support/support_window.cpp", "app/aio.h", true},
        {"shell/startup.cpp", "support/support_app.h", true},
        {"main_support.cpp", "support/support_app.h", false},
    };
    for (const Case& c : cases) {
        QTemporaryDir one;
        const QString path = one.filePath(QString::fromLatin1(c.file));
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        const QByteArray line = c.include[0] == '<' ? QByteArray("#include ") + c.include
                                                    : QByteArray("#include \"") + c.include + "\"";
        file.write("// a fixture\n#include <vector>\n" + line + "\n");
        file.close();
        const std::vector<std::string> found = violations(one.path());
        EXPECT_EQ(found.size(), c.breach ? 1u : 0u) << c.file << " includes " << c.include;
    }
}

} // namespace
