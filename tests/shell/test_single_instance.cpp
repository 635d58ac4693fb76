/*
 * Checks the local socket through which a later start passes a JSON object to the copy already
 * running. The copy that called listen() emits message once for each object that ends in a
 * newline, and send_to_running() gives false while nobody listens. Clients are either a second
 * SingleInstance or a bare QLocalSocket where a test needs control over the bytes. Both ends live
 * in one process, so results are awaited with wait_for instead of being read straight after a
 * send.
 */
#include "shell/single_instance.h"

#include "support/test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTimer>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using testing_support::LogCapture;
using testing_support::wait_for;

namespace {

struct NameCase {
    const char* name;
    QString app_id;
    QString user;
    QString channel;
};

class ChannelName : public testing::TestWithParam<NameCase> {};

// The channel is the app id, a hyphen and the user name, in which ASCII letters, digits, dot,
// hyphen and underscore stay and each other character becomes one underscore. An empty user reads
// as "user".
TEST_P(ChannelName, AppIdHyphenSafeUser) {
    EXPECT_EQ(SingleInstance::channel_name(GetParam().app_id, GetParam().user), GetParam().channel);
}

// Replacement goes by whole characters, not UTF-16 units: the emoji is two units in a QString yet
// gives one underscore, and the five characters of the Cyrillic name give five. The slash has to
// go because the name becomes a file name in the temporary folder.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelName,
    testing::Values(NameCase{"plain", "quorl_vurn", "ana", "quorl_vurn-ana"},
                    NameCase{"support_mode", "quorl_vurn_support", "ana", "quorl_vurn_support-ana"},
                    NameCase{"unknown_user", "quorl_vurn", "", "quorl_vurn-user"},
                    NameCase{"kept_characters", "quorl_vurn", "a.b-c_D9", "quorl_vurn-a.b-c_D9"},
                    NameCase{"domain_user", "quorl_vurn", "OFFICE\\ana", "quorl_vurn-OFFICE_ana"},
                    NameCase{"cyrillic_and_blank", "quorl_vurn", "Ана Б", "quorl_vurn-_____"},
                    NameCase{"slash", "quorl_vurn", "../x", "quorl_vurn-.._x"},
                    NameCase{"outside_basic_plane", "quorl_vurn", "a😀b", "quorl_vurn-a_b"}),
    [](const auto& info) { return std::string(info.param.name); });

// A channel of its own for each test process, so parallel tests never meet.
QString test_app_id() {
    // Calls within one test give the same id, which is how its two instances meet. Parameterised
    // tests have names such as "IsLoggedAndDropped/0", and the slash would read as a folder in the
    // socket's path.
    return QStringLiteral("vurn_test_%1_%2")
        .arg(QCoreApplication::applicationPid())
        .arg(QString::fromLatin1(testing::UnitTest::GetInstance()->current_test_info()->name())
                 .replace(QLatin1Char('/'), QLatin1Char('_')));
}

TEST(SingleInstance, HandsOverToTheRunningCopy) {
    SingleInstance first(test_app_id());
    SingleInstance second(test_app_id());
    EXPECT_FALSE(second.send_to_running(QJsonObject{{"show", true}})) << "nobody listens yet";

    ASSERT_TRUE(first.listen());
    QSignalSpy received(&first, &SingleInstance::message);
    const QJsonObject request{{"show", true}, {"connect", "123 456 789"}};
    EXPECT_TRUE(second.send_to_running(request));
    ASSERT_TRUE(wait_for([&] { return received.count() == 1; }));
    EXPECT_EQ(received[0][0].toJsonObject(), request);

    // The same two objects are used again, so a finished hand-over must leave both ends ready for
    // the next one.
    EXPECT_TRUE(second.send_to_running(QJsonObject{{"show", true}, {"connect", ""}}));
    ASSERT_TRUE(wait_for([&] { return received.count() == 2; }));
    EXPECT_EQ(received[1][0].toJsonObject().value("connect").toString(), QString());
}

// A copy that was killed leaves its socket file; the next start must still take the channel.
TEST(SingleInstance, TakesOverAStaleSocket) {
    SingleInstance copy(test_app_id());
    // QLocalServer puts a plain name in the temporary folder on Unix, so this is the very path
    // that listen() will want.
    const QString path = QDir(QDir::tempPath()).filePath(copy.name());
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(path);
    // Strictly less, so that the zeroed address keeps a terminating null after the copied path.
    ASSERT_LT(static_cast<size_t>(encoded.size()), sizeof address.sun_path);
    std::memcpy(address.sun_path, encoded.constData(), encoded.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    ::close(fd); // gone without unlinking, like a killed process
    ASSERT_TRUE(QFileInfo::exists(path));

    SingleInstance later(test_app_id());
    // The file exists but no process holds the socket, so connecting is refused and the later
    // start must see that nobody is running.
    EXPECT_FALSE(later.send_to_running(QJsonObject{{"show", true}}));
    // Binding to a path that exists fails with "address in use", so listen() succeeds only if the
    // leftover file is cleared first.
    ASSERT_TRUE(copy.listen());
    QSignalSpy received(&copy, &SingleInstance::message);
    EXPECT_TRUE(later.send_to_running(QJsonObject{{"show", true}}));
    EXPECT_TRUE(wait_for([&] { return received.count() == 1; }));
}

TEST(SingleInstance, MessageInPiecesIsHandledOnceItsNewlineArrives) {
    SingleInstance copy(test_app_id());
    ASSERT_TRUE(copy.listen());
    QSignalSpy received(&copy, &SingleInstance::message);
    QLocalSocket client;
    client.connectToServer(copy.name());
    ASSERT_TRUE(client.waitForConnected(1000));
    // The cuts fall inside the word true and inside the code. The third piece completes the JSON
    // object, so the silence after it shows that the newline ends a message, not a successful
    // parse.
    for (const char* piece : {"{\"show\":tr", "ue,\"connect\":\"98765", "4321\"}"}) {
        client.write(piece);
        client.flush();
        // A condition that is never true makes this a plain pause, in which the copy can read the
        // piece before the next one is written.
        wait_for([] { return false; }, std::chrono::milliseconds(60));
        EXPECT_EQ(received.count(), 0) << "nothing before the newline";
    }
    client.write("\n");
    client.flush();
    ASSERT_TRUE(wait_for([&] { return received.count() == 1; }));
    EXPECT_EQ(received[0][0].toJsonObject().value("connect").toString(),
              QStringLiteral("987654321"));
    EXPECT_TRUE(wait_for([&] { return client.state() == QLocalSocket::UnconnectedState; }))
        << "the running copy closes the connection after one message";
}

// Two later starts writing at once: each connection keeps its own buffer.
TEST(SingleInstance, InterleavedClientsEachGetTheirOwnMessage) {
    SingleInstance copy(test_app_id());
    ASSERT_TRUE(copy.listen());
    QSignalSpy received(&copy, &SingleInstance::message);
    QLocalSocket a;
    QLocalSocket b;
    for (QLocalSocket* client : {&a, &b}) {
        client->connectToServer(copy.name());
        ASSERT_TRUE(client->waitForConnected(1000));
    }
    // With one shared buffer the first two pieces would run together into broken JSON. Client a
    // gets its newline first, so 111 must arrive before 222.
    for (const auto& [client, piece] :
         std::vector<std::pair<QLocalSocket*, const char*>>{{&a, "{\"connect\":\"11"},
                                                            {&b, "{\"connect\":\"22"},
                                                            {&a, "1\"}\n"},
                                                            {&b, "2\"}\n"}}) {
        client->write(piece);
        client->flush();
        wait_for([] { return false; }, std::chrono::milliseconds(40));
    }
    ASSERT_TRUE(wait_for([&] { return received.count() == 2; }));
    EXPECT_EQ(received[0][0].toJsonObject().value("connect").toString(), QStringLiteral("111"));
    EXPECT_EQ(received[1][0].toJsonObject().value("connect").toString(), QStringLiteral("222"));
}

// A handler may open a modal dialog; the client is gone before it returns.
TEST(SingleInstance, HandlerWithANestedEventLoopIsSafe) {
    SingleInstance copy(test_app_id());
    ASSERT_TRUE(copy.listen());
    int handled = 0;
    // The nested loop runs for 150 ms inside the signal, long enough for the client's disconnect
    // to be handled while the copy is still emitting. The count rises only after that loop ends,
    // so reaching 1 means the handler got through it.
    QObject::connect(&copy, &SingleInstance::message, [&](const QJsonObject&) {
        QEventLoop nested;
        QTimer::singleShot(150, &nested, &QEventLoop::quit);
        nested.exec();
        ++handled;
    });
    SingleInstance later(test_app_id());
    ASSERT_TRUE(later.send_to_running(QJsonObject{{"show", true}}));
    ASSERT_TRUE(wait_for([&] { return handled == 1; }));
    // A second request shows that the channel still accepts and delivers after the nested loop.
    ASSERT_TRUE(later.send_to_running(QJsonObject{{"show", true}}));
    ASSERT_TRUE(wait_for([&] { return handled == 2; }));
}

class BadMessage : public testing::TestWithParam<QByteArray> {};

// Each bad input must end with the copy closing the connection, one warning in the log and no
// signal.
TEST_P(BadMessage, IsLoggedAndDropped) {
    LogCapture log;
    SingleInstance copy(test_app_id());
    ASSERT_TRUE(copy.listen());
    QSignalSpy received(&copy, &SingleInstance::message);
    QLocalSocket client;
    client.connectToServer(copy.name());
    ASSERT_TRUE(client.waitForConnected(1000));
    client.write(GetParam());
    client.flush();
    // The client never disconnects by itself, so this state can only come from the copy's side.
    // The signal and log counts are read after it, when the input has been dealt with.
    ASSERT_TRUE(wait_for([&] { return client.state() == QLocalSocket::UnconnectedState; }));
    EXPECT_EQ(received.count(), 0);
    EXPECT_EQ(log.count(QStringLiteral("WARNING single_instance: Неразбрано съобщение от друго "
                                       "пускане")),
              1);
}

// The inputs are text that isn't JSON, valid JSON whose top level is an array or a string, and an
// object cut short. The last is 71,680 bytes with no newline, which has to be dropped for its size
// because the end of the message never comes.
INSTANTIATE_TEST_SUITE_P(Cases, BadMessage,
                         testing::Values(QByteArray("not json\n"), QByteArray("[1,2]\n"),
                                         QByteArray("\"text\"\n"), QByteArray("{\"show\":\n"),
                                         QByteArray(70 * 1024, 'x')));

} // namespace
