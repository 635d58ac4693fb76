// ClipSync against the real clipboard of a private X server: in this process, and exchanging
// with a second process through its messages.

#include "host/clipboard.h"

#include "host/private_x.h"
#include "support/test_support.h"

#include <QBuffer>
#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QJsonDocument>
#include <QMimeData>
#include <QProcess>
#include <QRandomGenerator>
#include <QTest>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testing_support::wait_for;

namespace {

// Fetched on each call because the clipboard exists only while a QGuiApplication does. Qt owns the
// object, and its content outlives the fixture: text left by one test is still there when the next
// one starts.
QClipboard* clipboard() {
    return QGuiApplication::clipboard();
}

// The fixed seed gives the same pixels for the same size, so a test can build an image twice and
// compare. Noise hardly compresses: 1400×1200 is 1,680,000 pixels of three random bytes, about 5
// MB even as PNG, which is how the tests get an image over the limit.
QImage noise(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    QRandomGenerator rng(7);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, rng.generate() | 0xff000000u);
    return image;
}

QByteArray png_of(const QImage& image) {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

// Collects in `sent` what the current ClipSync wants to send, while the tests change the real
// clipboard as a user would. Nothing arrives unless the event loop runs, so tests wait with
// wait_for() for a message and with settle() for the absence of one.
class Clip : public testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so nothing touches the clipboard
        // without a display.
        ASSERT_FALSE(qEnvironmentVariable("DISPLAY").isEmpty());
        make(ClipTiming{});
    }
    // Replaces the ClipSync, so a test can choose its own timing after SetUp made the default one.
    // The old object goes away together with its connection, but `sent` is not cleared. The first
    // span is the delay between a change and its reading, the second the mute window after a
    // received message.
    void make(ClipTiming timing) {
        sync = std::make_unique<ClipSync>(nullptr, timing);
        sync->set_enabled(true);
        QObject::connect(sync.get(), &ClipSync::outgoing,
                         [this](const QJsonObject& m) { sent.push_back(m); });
    }
    // Long enough for a pending read to have happened (timers never fire early).
    static void settle(std::chrono::milliseconds span) { QTest::qWait(int(span.count()) + 300); }

    std::unique_ptr<ClipSync> sync;
    // Messages in order of arrival since the test began.
    std::vector<QJsonObject> sent;
};

// Serves both as input for apply() and as the expected message. Comparing whole objects means that
// an extra or missing key fails too.
QJsonObject text_msg(const QString& t) {
    return QJsonObject{{"t", "clip"}, {"kind", "text"}, {"data", t}};
}

TEST_F(Clip, SameTextCopiedTwiceIsSentOnce) {
    clipboard()->setText(QStringLiteral("Здравей"));
    ASSERT_TRUE(wait_for([&] { return !sent.empty(); }));
    EXPECT_EQ(sent[0], text_msg(QStringLiteral("Здравей")));
    // A new copy with equal content, so only a comparison of the text itself can hold it back.
    clipboard()->setText(QStringLiteral("Здравей"));
    settle(250ms);
    EXPECT_EQ(sent.size(), 1u);
}

struct ContentCase {
    const char* name;
    // A function and not a value, so the clipboard is touched when the test runs and not while the
    // list of cases is built.
    std::function<void()> copy;
    std::optional<QString> text; // what is sent, absent for nothing
};

class ClipContent : public Clip, public testing::WithParamInterface<ContentCase> {};

TEST_P(ClipContent, SendsWithinTheLimits) {
    GetParam().copy();
    // Both outcomes wait the full time: that nothing was sent can be told only after the read
    // would have happened, and a second message would also show by then.
    settle(250ms);
    if (GetParam().text) {
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].value("kind").toString(), QStringLiteral("text"));
        EXPECT_EQ(sent[0].value("data").toString(), *GetParam().text);
    } else {
        // The text after << is evaluated only when the check fails, that is when `sent` has an
        // element, so sent[0] is not read from an empty vector.
        EXPECT_TRUE(sent.empty()) << sent[0].value("kind").toString().toStdString();
    }
}

// 999,999 letters and one character outside the basic plane make 1,000,000 code points but
// 1,000,001 UTF-16 units. A limit checked with QString::size() would refuse this text.
const QString MILLION_ASTRAL = QString(999'999, QLatin1Char('a')) + QStringLiteral("\U0001F600");

INSTANTIATE_TEST_SUITE_P(
    Cases, ClipContent,
    testing::Values(ContentCase{"exactly_the_limit",
                                [] { clipboard()->setText(QString(1'000'000, QLatin1Char('x'))); },
                                QString(1'000'000, QLatin1Char('x'))},
                    ContentCase{"limit_counted_in_code_points",
                                [] { clipboard()->setText(MILLION_ASTRAL); }, MILLION_ASTRAL},
                    ContentCase{"one_over_the_limit",
                                [] { clipboard()->setText(QString(1'000'001, QLatin1Char('x'))); },
                                std::nullopt},
                    ContentCase{"only_spaces", [] { clipboard()->setText(QStringLiteral("   ")); },
                                QStringLiteral("   ")},
                    ContentCase{"empty", [] { clipboard()->setText(QString()); }, std::nullopt},
                    ContentCase{"image_and_text_sends_the_text",
                                [] {
                                    // One copy offering both formats, as many programs do; the
                                    // text must win. setMimeData() takes ownership, so the object
                                    // is not deleted here.
                                    auto* mime = new QMimeData;
                                    mime->setImageData(noise(20, 20));
                                    mime->setText(QStringLiteral("надпис"));
                                    clipboard()->setMimeData(mime);
                                },
                                QStringLiteral("надпис")},
                    ContentCase{"image_over_the_limit",
                                [] { clipboard()->setImage(noise(1400, 1200)); }, std::nullopt},
                    ContentCase{"primary_selection_is_not_shared",
                                [] {
                                    // X keeps the selected text apart from the clipboard proper.
                                    // Merely selecting something must not send it.
                                    clipboard()->setText(QStringLiteral("избрано"),
                                                         QClipboard::Selection);
                                },
                                std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Clip, ImageOnlyIsSentAsBase64Png) {
    const QImage image = noise(33, 21);
    clipboard()->setImage(image);
    ASSERT_TRUE(wait_for([&] { return !sent.empty(); }));
    ASSERT_EQ(sent[0].value("kind").toString(), QStringLiteral("image"));
    // By default Qt skips characters that are not base64; with this option a stray one makes the
    // decoding fail, which the next check sees.
    const auto bytes = QByteArray::fromBase64Encoding(sent[0].value("data").toString().toLatin1(),
                                                      QByteArray::AbortOnBase64DecodingErrors);
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(bytes.decoded.startsWith("\x89PNG"));
    // The decoder may choose another pixel format and QImage equality compares formats too, so
    // both sides are brought to RGB32. PNG is lossless, hence the exact comparison.
    EXPECT_EQ(QImage::fromData(bytes.decoded, "PNG").convertToFormat(QImage::Format_RGB32), image);
}

TEST_F(Clip, BurstOfChangesIsReadOnceAfterTheLast) {
    // A read delay much longer than the 100 ms between copies, so that all three fall within one
    // delay.
    make(ClipTiming{700ms, 1500ms});
    QElapsedTimer since_last;
    for (const char* t : {"едно", "две", "три"}) {
        clipboard()->setText(QString::fromUtf8(t));
        since_last.start();
        QTest::qWait(100);
    }
    ASSERT_TRUE(wait_for([&] { return !sent.empty(); }));
    // The copies come at about 0, 100 and 200 ms. A delay counted from the first would end near
    // 700 ms, only 500 ms after the last; one restarted by each change ends 700 ms after the last.
    // The 50 ms below that allow for the timer here starting a little after the copy.
    EXPECT_GE(since_last.elapsed(), 650);
    settle(700ms);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], text_msg(QStringLiteral("три")));
}

TEST_F(Clip, ReceivedTextIsPlacedAndNeverSentBack) {
    make(ClipTiming{100ms, 1000ms});
    sync->apply(text_msg(QStringLiteral("отвън")));
    // Read without waiting: apply() must have placed the text by the time it returns.
    EXPECT_EQ(clipboard()->text(), QStringLiteral("отвън"));
    // Waits 1300 ms, past the 1000 ms mute window. What holds back the next copy is therefore its
    // equality with the received text, not the window.
    settle(1000ms);
    clipboard()->setText(QStringLiteral("отвън")); // copied again later by the user
    settle(100ms);
    EXPECT_TRUE(sent.empty());
    clipboard()->setText(QStringLiteral("ново"));
    ASSERT_TRUE(wait_for([&] { return !sent.empty(); }));
    EXPECT_EQ(sent[0], text_msg(QStringLiteral("ново")));
}

TEST_F(Clip, LocalCopyInsideTheMuteWindowIsNeverSent) {
    make(ClipTiming{100ms, 3000ms});
    sync->apply(text_msg(QStringLiteral("отвън")));
    // Falls inside the 3 s window that apply() has just opened. The copy is dropped, not
    // postponed: `sent` is still empty after 3300 ms, and the first message is the later text.
    clipboard()->setText(QStringLiteral("веднага след това"));
    settle(3000ms);
    EXPECT_TRUE(sent.empty());
    clipboard()->setText(QStringLiteral("по-късно"));
    ASSERT_TRUE(wait_for([&] { return !sent.empty(); }));
    EXPECT_EQ(sent[0], text_msg(QStringLiteral("по-късно")));
}

TEST_F(Clip, DisabledIgnoresBothDirectionsAndStartsNoMute) {
    make(ClipTiming{100ms, 5000ms});
    clipboard()->setText(QStringLiteral("местно"));
    // Comes before the 100 ms delay of the copy above has passed, so a read that is already
    // pending must not send anything either.
    sync->set_enabled(false);
    sync->apply(text_msg(QStringLiteral("отвън")));
    EXPECT_EQ(clipboard()->text(), QStringLiteral("местно"));
    clipboard()->setText(QStringLiteral("докато е изключено"));
    settle(100ms);
    EXPECT_TRUE(sent.empty());
    sync->set_enabled(true);
    clipboard()->setText(QStringLiteral("включено"));
    // Well inside the 5 s a started mute window would have lasted.
    ASSERT_TRUE(wait_for([&] { return !sent.empty(); }, 3000ms));
    // Being first also shows that the text copied while disabled was not sent on enabling.
    EXPECT_EQ(sent[0], text_msg(QStringLiteral("включено")));
}

struct BadCase {
    const char* name;
    QJsonObject msg;
};

class ClipBad : public Clip, public testing::WithParamInterface<BadCase> {};

TEST_P(ClipBad, LeavesTheClipboardAlone) {
    // A known starting text, since an earlier test may have left something else in the clipboard.
    clipboard()->setText(QStringLiteral("преди"));
    sync->apply(GetParam().msg);
    // Lets the event loop run, so that a placement made later than apply() itself would be
    // noticed.
    QTest::qWait(50);
    EXPECT_EQ(clipboard()->text(), QStringLiteral("преди"));
    EXPECT_TRUE(clipboard()->image().isNull());
}

// The cases fail at different stages: the base64, the picture format, the size, the kind, the type
// of the data. The number 5 matters because QJsonValue::toString() gives an empty string for it,
// so without a type check the clipboard would be emptied.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClipBad,
    testing::Values(
        BadCase{"bad_base64", {{"t", "clip"}, {"kind", "image"}, {"data", "%%%not base64"}}},
        BadCase{"not_a_png",
                {{"t", "clip"},
                 {"kind", "image"},
                 {"data", QString::fromLatin1(QByteArray("GIF89a").toBase64())}}},
        BadCase{"png_over_the_limit",
                {{"t", "clip"},
                 {"kind", "image"},
                 {"data", QString::fromLatin1(png_of(noise(1400, 1200)).toBase64())}}},
        BadCase{"unknown_kind", {{"t", "clip"}, {"kind", "html"}, {"data", "<b>x</b>"}}},
        BadCase{"data_not_text", {{"t", "clip"}, {"kind", "text"}, {"data", 5}}},
        BadCase{"text_over_the_limit",
                {{"t", "clip"}, {"kind", "text"}, {"data", QString(1'000'001, QLatin1Char('x'))}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Clip, ReceivedImageLandsInTheClipboard) {
    const QImage image = noise(25, 14);
    sync->apply(QJsonObject{
        {"t", "clip"}, {"kind", "image"}, {"data", QString::fromLatin1(png_of(image).toBase64())}});
    EXPECT_EQ(clipboard()->image().convertToFormat(QImage::Format_RGB32), image);
    settle(1500ms);
    EXPECT_TRUE(sent.empty()) << "the re-encoded PNG differs; the mute window stops the echo";
}

// A ClipSync in a second process, wired to ours through its messages. The peer has an X server
// of its own, as the other computer has: on one display both would see each local copy.
class ClipPair : public Clip {
protected:
    // The peer gets its own DISPLAY before it starts, and its messages are connected only after it
    // has printed "ready".
    void SetUp() override {
        Clip::SetUp();
        ASSERT_TRUE(other.ok()) << other.error();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), other.display());
        peer.setProcessEnvironment(env);
        peer.setProgram(QStringLiteral(CLIP_PEER));
        // The peer's errors go straight to the test's own error output; its standard output is
        // kept for the line protocol.
        peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        peer.start();
        ASSERT_TRUE(peer.waitForStarted(10000));
        ASSERT_TRUE(wait_for([&] { return lines().contains("ready"); }, 20s));
        // A second connection to the same signal: a message is first recorded in `sent`, then
        // written to the peer. It belongs to this ClipSync, so calling make() afterwards would cut
        // the link.
        QObject::connect(sync.get(), &ClipSync::outgoing, [this](const QJsonObject& m) {
            peer.write(QJsonDocument(m).toJson(QJsonDocument::Compact) + '\n');
        });
    }
    void TearDown() override {
        // The end of its input is the peer's sign to leave. One that has not left after 5 s is
        // killed and waited for, so no process outlives the test.
        peer.closeWriteChannel();
        if (!peer.waitForFinished(5000)) {
            peer.kill();
            peer.waitForFinished(5000);
        }
    }
    // Everything the peer printed so far; its clip messages are applied here as they come.
    QByteArrayList lines() {
        // Output comes in pieces of any size. An unfinished line stays in the buffer until a later
        // call brings its end.
        buffer += peer.readAllStandardOutput();
        for (qsizetype end; (end = buffer.indexOf('\n')) >= 0;) {
            const QByteArray line = buffer.left(end);
            buffer.remove(0, end + 1);
            seen.append(line);
            // "ready" is not JSON and gives an empty object, so it is told apart by its text
            // below.
            const QJsonObject m = QJsonDocument::fromJson(line).object();
            if (m.contains(QLatin1String("read"))) {
                peer_text = m.value(QLatin1String("read")).toString();
            } else if (line != "ready") {
                from_peer.push_back(m);
                // A message from the peer reaches our clipboard only while a test calls lines(),
                // so waiting loops must call it.
                sync->apply(m);
            }
        }
        // All lines since the start, not just the new ones.
        return seen;
    }
    void command(const QJsonObject& cmd) {
        peer.write(QJsonDocument(cmd).toJson(QJsonDocument::Compact) + '\n');
    }

    // Declared before the process, so it is destroyed after it and the peer never loses its
    // display first.
    testing_support::PrivateX other{320, 200};
    QProcess peer;
    QByteArray buffer;
    QByteArrayList seen;
    std::vector<QJsonObject> from_peer;
    std::optional<QString> peer_text;
    // The text of the peer's clipboard as the peer reads it.
    std::optional<QString> ask_peer() {
        // Clears the previous answer, which would otherwise end the wait at once. If none comes in
        // time the result stays absent and the caller's comparison fails.
        peer_text.reset();
        command({{"cmd", "read"}});
        wait_for([&] {
            lines();
            return peer_text.has_value();
        });
        return peer_text;
    }
};

TEST_F(ClipPair, TextTravelsBothWaysWithoutEcho) {
    clipboard()->setText(QStringLiteral("от тук"));
    ASSERT_TRUE(wait_for([&] { return sent.size() == 1; }));
    // The peer applied our text; neither side sends it again.
    EXPECT_EQ(ask_peer(), std::make_optional(QStringLiteral("от тук")));
    const QElapsedTimer quiet = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    // Keeps reading the peer's output for 2.2 s; settle() alone would leave an echo from the peer
    // unread.
    while (quiet.elapsed() < 2200) {
        lines();
        QTest::qWait(50);
    }
    EXPECT_TRUE(from_peer.empty());
    EXPECT_EQ(sent.size(), 1u);

    command({{"cmd", "copy"}, {"text", "от там"}});
    ASSERT_TRUE(wait_for([&] { return lines().size() > 1 && !from_peer.empty(); }));
    EXPECT_EQ(from_peer[0], text_msg(QStringLiteral("от там")));
    EXPECT_EQ(clipboard()->text(), QStringLiteral("от там"));
    settle(1500ms);
    lines();
    EXPECT_EQ(sent.size(), 1u) << "the received text went back";
}

TEST_F(ClipPair, ImageOnlyVersusImageWithText) {
    command({{"cmd", "copy_image"}, {"both", false}});
    ASSERT_TRUE(wait_for([&] {
        lines();
        return !from_peer.empty();
    }));
    EXPECT_EQ(from_peer[0].value("kind").toString(), QStringLiteral("image"));
    // The exact colour can be expected because the picture travels as PNG, without loss.
    EXPECT_EQ(clipboard()->image().pixel(5, 5), qRgb(200, 40, 90));

    settle(1500ms); // past our mute window, so the peer's next copy is read normally there too
    command({{"cmd", "copy_image"}, {"both", true}});
    ASSERT_TRUE(wait_for([&] {
        lines();
        // `from_peer` still holds the first picture, so the new message is the second element.
        return from_peer.size() >= 2;
    }));
    EXPECT_EQ(from_peer[1], text_msg(QStringLiteral("подпис")));
}

} // namespace
