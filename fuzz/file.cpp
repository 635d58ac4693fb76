// The file channel as the file engine reads it: text messages (offers, answers, ends) and chunk
// packets from the other side. The input's first byte picks the side (bit 0 set: viewer, else
// host); the rest is a conversation (see records.h). Every offer is accepted at once, and this
// side offers one small file of its own, so that answers about it lead somewhere too.

#include "fuzz_qt.h"

#include "transfer/file_link.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <mutex>

namespace {

class FakeChannel : public files::FileChannel {
public:
    bool file_ready() const override { return true; }
    bool send_file_raw(const QString&) override { return true; }
    bool send_file_raw(const QByteArray&) override { return true; }
    qint64 file_buffered() const override { return 0; }
    qint64 buffered() const override { return 0; }
    void set_file_handler(files::FileHandler handler) override {
        std::lock_guard lock(mutex);
        this->handler = std::move(handler);
    }
    void set_buffered_low(qint64) override {}

    std::mutex mutex;
    files::FileHandler handler;
};

QTemporaryDir* folder = nullptr;

// Lets the engine's queued work on both threads run out.
void settle() {
    for (int i = 0; i < 3; ++i) {
        fuzzing::on_network_thread([] {});
        QCoreApplication::processEvents();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::qt_init(true);
    folder = new QTemporaryDir;
    QFile outgoing(folder->filePath(QStringLiteral("outgoing.txt")));
    if (!outgoing.open(QIODevice::WriteOnly) || outgoing.write("hello, file") != 11)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const QString downloads = folder->filePath(QStringLiteral("in"));
    auto channel = std::make_shared<FakeChannel>();
    {
        files::FileLinkOptions options;
        options.save_dir = [downloads] {
            QDir().mkpath(downloads);
            return downloads;
        };
        options.free_space = [](const QString&) { return std::int64_t(1) << 40; };
        files::FileLink link(
            channel, (data[0] & 1) ? QStringLiteral("viewer") : QStringLiteral("host"), options);
        QObject::connect(&link, &files::FileLink::offer_in, &link,
                         [&link](const QJsonObject& offer) {
                             link.accept(offer.value(QStringLiteral("id")).toInteger());
                         });
        link.set_enabled(true, true);
        link.send_files({folder->filePath(QStringLiteral("outgoing.txt"))});
        settle();
        for (const fuzzing::Record& record : fuzzing::split_records(data + 1, size - 1)) {
            fuzzing::on_network_thread([&] {
                std::lock_guard lock(channel->mutex);
                if (record.binary && channel->handler.binary)
                    channel->handler.binary(fuzzing::bytes(record.bytes));
                else if (!record.binary && channel->handler.text)
                    channel->handler.text(QString::fromUtf8(fuzzing::bytes(record.bytes)));
            });
            // Offers reach the accepting handler, whose answer is queued before the next record.
            QCoreApplication::processEvents();
        }
    }
    settle();
    // Whatever the other side said, no partial file is left behind once the engine is gone.
    const QStringList left = QDir(downloads).entryList(QDir::Files | QDir::Hidden);
    for (const QString& name : left)
        FUZZ_CHECK(!name.endsWith(QLatin1String(".vurn-part")));
    QDir(downloads).removeRecursively();
    return 0;
}
