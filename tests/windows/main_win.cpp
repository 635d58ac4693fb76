#include <QApplication>
#include <QFile>

#include <gtest/gtest.h>

#include <cstring>

int main(int argc, char** argv) {
    // The restart test starts this program again: it then writes what it was given and ends.
    if (argc >= 3 && std::strcmp(argv[1], "--write-args") == 0) {
        QFile out(QString::fromLocal8Bit(argv[2]));
        if (!out.open(QIODevice::WriteOnly))
            return 1;
        for (int i = 3; i < argc; ++i)
            out.write(QByteArray(argv[i]) + '\n');
        out.write("QT_PLUGIN_PATH=" + qgetenv("QT_PLUGIN_PATH") + '\n');
        return 0;
    }
    testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
