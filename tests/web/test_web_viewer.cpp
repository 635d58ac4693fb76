// The web viewer in Debian's headless chromium against a real host: the page comes from the
// rendezvous service, dials the host's code, proves its password and shows the host's screen on
// its canvas; keys and a click typed into the page land in a window on the host's display, and
// a file crosses each way with the same SHA-256 at both ends.

#include "devtools.h"

#include "host/private_x.h"
#include "link/protocol.h"
#include "session/e2e/programs.h"
#include "session/e2e/x_desk.h"

#include "support/rendezvous.h"
#include "support/test_support.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPainter>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <memory>

using namespace std::chrono_literals;
using e2e::Headless;
using e2e::is_state;
using testing_support::wait_for;

namespace {

constexpr char CHROMIUM[] = "/usr/bin/chromium";
const QString PASSWORD = QStringLiteral("отвори-се 42");

// Blocks, ramps and stripes: a JPEG of it differs from it only a little.
QImage card(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    QPainter p(&image);
    for (int i = 0; i < 8; ++i)
        p.fillRect(i * w / 8, 0, w / 8 + 1, h / 2, QColor::fromHsv(i * 45, 200, 80 + i * 20));
    for (int x = 0; x < w; ++x)
        p.fillRect(x, h / 2, 1, h / 4, QColor(x * 255 / w, 128, 255 - x * 255 / w));
    for (int y = h * 3 / 4; y < h; y += 8)
        p.fillRect(0, y, w, 4, QColor(230, 230, 230));
    return image;
}

QByteArray pattern(qsizetype size, int seed) {
    QByteArray out(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        out[i] = char((i * 131 + seed + i / 4099) & 0xff);
    return out;
}

QString sha256(const QByteArray& data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

QString quoted(const QString& text) {
    return QString::fromUtf8(QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact))
        .mid(1)
        .chopped(1);
}

// The host display's clipboard held by xclip, as another program there would hold it.
class HostClipboard {
public:
    HostClipboard(const QString& display, const QString& text)
        : HostClipboard(display, text.toUtf8(), QString()) {}
    // Bytes of one type ("image/png"), the only type offered.
    HostClipboard(const QString& display, const QByteArray& data, const QString& type) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), display);
        m_owner.setProcessEnvironment(env);
        QStringList args{QStringLiteral("-quiet"), QStringLiteral("-selection"),
                         QStringLiteral("clipboard"), QStringLiteral("-i")};
        if (!type.isEmpty())
            args << QStringLiteral("-t") << type;
        m_owner.start(QStringLiteral("xclip"), args);
        m_owner.waitForStarted();
        m_owner.write(data);
        m_owner.closeWriteChannel();
    }
    ~HostClipboard() {
        m_owner.kill();
        m_owner.waitForFinished(5000);
    }
    static QString read(const QString& display) {
        return QString::fromUtf8(read_bytes(display, QString()));
    }
    static QByteArray read_bytes(const QString& display, const QString& type) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), display);
        p.setProcessEnvironment(env);
        QStringList args{QStringLiteral("-o"), QStringLiteral("-selection"),
                         QStringLiteral("clipboard")};
        if (!type.isEmpty())
            args << QStringLiteral("-t") << type;
        p.start(QStringLiteral("xclip"), args);
        p.waitForFinished(5000);
        return p.readAllStandardOutput();
    }

private:
    QProcess m_owner;
};

class WebViewer : public e2e::Programs {
protected:
    void SetUp() override {
        ASSERT_TRUE(QFile::exists(QString::fromLatin1(CHROMIUM))) << "no " << CHROMIUM;
        ASSERT_TRUE(x.ok()) << x.error();
        ASSERT_TRUE(service.running()) << service.log().toStdString();
    }
    QString base_url() const override { return service.base_url(); }
    QString host_display() const override { return x.display(); }

    // The canvas as the page drew it.
    QImage canvas(web_test::DevTools& page) {
        const QString url =
            page.eval(QStringLiteral("document.getElementById('screen').toDataURL('image/png')"))
                .toString();
        const qsizetype comma = url.indexOf(QLatin1Char(','));
        return comma < 0
                   ? QImage()
                   : QImage::fromData(QByteArray::fromBase64(url.mid(comma + 1).toLatin1()), "PNG");
    }

    e2e::Difference settle(web_test::DevTools& page) {
        e2e::Difference d{255, 1};
        for (int i = 0; i < 40; ++i) {
            const QImage shown = canvas(page);
            if (shown.size() == QSize(1920, 1080)) {
                d = e2e::compare(shown.convertToFormat(QImage::Format_RGB32),
                                 e2e::grab_screen(x.display()));
                if (d.mean < 3.0 && d.far_share < 0.01)
                    break;
            }
            wait_for([] { return false; }, 250ms);
        }
        return d;
    }

    static std::string said(web_test::DevTools& page) {
        return page.console().join(QLatin1Char('\n')).toStdString();
    }

    // The page from this service with the host's code filled in; `query` adds to the address.
    std::unique_ptr<web_test::DevTools> open_page(const QString& query = {}) {
        auto page = std::make_unique<web_test::DevTools>(
            QString::fromLatin1(CHROMIUM),
            service.base_url() + QStringLiteral("/web/?code=") + code + query, 1280, 960);
        EXPECT_TRUE(page->ok()) << page->error().toStdString();
        if (page->ok()) {
            EXPECT_TRUE(page->until(QStringLiteral("document.readyState === 'complete' && "
                                                   "document.getElementById('code').value."
                                                   "length === 9"),
                                    20s))
                << said(*page);
        }
        return page;
    }

    // Types the password (if any) and presses the connect button.
    static void dial(web_test::DevTools& page, const QString& password = {}) {
        page.eval(QStringLiteral("document.getElementById('password').value = %1; "
                                 "document.getElementById('connect').click(); true")
                      .arg(quoted(password)));
    }

    static QString text_of(web_test::DevTools& page, const char* id) {
        return page
            .eval(
                QStringLiteral("document.getElementById('%1').textContent").arg(QLatin1String(id)))
            .toString();
    }

    static bool until_state(web_test::DevTools& page, const char* state,
                            std::chrono::milliseconds timeout = 60s) {
        return page.until(
            QStringLiteral("document.body.dataset.state === '%1'").arg(QLatin1String(state)),
            timeout);
    }

    // A left click where the page shows frame pixel (fx, fy) of a 1920 × 1080 picture, through
    // the browser's own events.
    static void click_at(web_test::DevTools& page, int fx, int fy) {
        const QJsonObject at =
            page.eval(QStringLiteral("(() => { const r = document.getElementById('screen')"
                                     ".getBoundingClientRect(); return {x: r.left + %1 * r.width / "
                                     "1920, y: r.top + %2 * r.height / 1080}; })()")
                          .arg(fx)
                          .arg(fy))
                .toObject();
        for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"})
            page.call(
                QStringLiteral("Input.dispatchMouseEvent"),
                {{"type", type},
                 {"x", at.value("x")},
                 {"y", at.value("y")},
                 {"button", QLatin1String(type) == QLatin1String("mouseMoved") ? "none" : "left"},
                 {"clickCount", 1}});
    }

    // The host's device name, as its "online" report gave it.
    static QString name_of(Headless& h) {
        const auto online = h.wait("online");
        return online ? online->value("name").toString() : QString();
    }

    testing_support::PrivateX x{1920, 1080};
    // Started without --web-dir: the page built beside the service is found by itself.
    testing_support::Rendezvous service{QStringLiteral(VURN_RENDEZVOUS)};
};

TEST_F(WebViewer, ShowsTheHostsScreenTakesKeysAndAClickAndMovesFilesBothWays) {
    e2e::Desk desk(x.display());
    ASSERT_TRUE(desk.ok());
    desk.put(0, 0, card(1920, 1080));
    desk.sync();
    const QRect box(1200, 640, 480, 300);
    e2e::Recorder recorder(x.display(), box);
    ASSERT_TRUE(recorder.error().isEmpty()) << recorder.error().toStdString();
    ASSERT_TRUE(wait_for([&] { return recorder.ready(); })) << "the window holds the focus";

    QDir received(tmp.filePath(QStringLiteral("received")));
    ASSERT_TRUE(received.mkpath(QStringLiteral(".")));
    Headless& h = host({"--password", PASSWORD, "--save-dir", received.path()});
    ASSERT_FALSE(code.isEmpty());

    // In Bulgarian, as the program's own first language (and the README's picture).
    web_test::DevTools page(QString::fromLatin1(CHROMIUM),
                            service.base_url() + QStringLiteral("/web/?lang=bg&code=") + code, 1280,
                            960);
    ASSERT_TRUE(page.ok()) << page.error().toStdString();
    ASSERT_TRUE(page.until(QStringLiteral("document.readyState === 'complete' && "
                                          "document.getElementById('code').value.length === 9"),
                           20s))
        << said(page);
    page.eval(QStringLiteral("document.getElementById('password').value = %1; "
                             "document.getElementById('connect').click(); true")
                  .arg(quoted(PASSWORD)));
    ASSERT_TRUE(page.until(QStringLiteral("document.body.dataset.state === 'active'"), 60s))
        << page.eval(QStringLiteral("document.getElementById('status').textContent"))
               .toString()
               .toStdString()
        << "\n"
        << said(page) << "\n"
        << h.log();
    ASSERT_TRUE(h.wait(
        "state", [](auto& e) { return is_state(e, "active"); }, 10s));
    EXPECT_TRUE(h.all("ask").empty()) << "the password let the page in without a question";

    // The canvas holds the host's screen, within what JPEG changes.
    e2e::Difference d = settle(page);
    EXPECT_LT(d.mean, 3.0) << said(page);
    EXPECT_LT(d.far_share, 0.01);

    // A change on the host reaches the canvas.
    desk.fill(300, 200, 161, 97, 0xff8800);
    desk.sync();
    d = settle(page);
    EXPECT_LT(d.mean, 3.0);
    const QRgb centre = canvas(page).pixel(380, 248);
    EXPECT_NEAR(qRed(centre), 0xff, 12);
    EXPECT_NEAR(qGreen(centre), 0x88, 12);
    EXPECT_NEAR(qBlue(centre), 0x00, 12);

    // A click where the page shows frame pixel (1300, 700), through the browser's own events.
    const QJsonObject at =
        page.eval(QStringLiteral("(() => { const r = document.getElementById('screen')"
                                 ".getBoundingClientRect(); return {x: r.left + 1300 * r.width / "
                                 "1920, y: r.top + 700 * r.height / 1080}; })()"))
            .toObject();
    for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"})
        page.call(QStringLiteral("Input.dispatchMouseEvent"),
                  {{"type", type},
                   {"x", at.value("x")},
                   {"y", at.value("y")},
                   {"button", QLatin1String(type) == QLatin1String("mouseMoved") ? "none" : "left"},
                   {"clickCount", 1}});
    ASSERT_TRUE(wait_for([&] { return !recorder.clicks().empty(); })) << h.log();
    EXPECT_NEAR(recorder.clicks()[0].x, 1300, 2);
    EXPECT_NEAR(recorder.clicks()[0].y, 700, 2);
    EXPECT_EQ(recorder.clicks()[0].button, 1);
    ASSERT_TRUE(wait_for([&] { return recorder.ready(); })) << "the click kept the focus there";

    // The right button, and one notch of the wheel away from the user: X's buttons 3 and 4.
    page.call(QStringLiteral("Input.dispatchMouseEvent"), {{"type", "mousePressed"},
                                                           {"x", at.value("x")},
                                                           {"y", at.value("y")},
                                                           {"button", "right"},
                                                           {"clickCount", 1}});
    page.call(QStringLiteral("Input.dispatchMouseEvent"), {{"type", "mouseReleased"},
                                                           {"x", at.value("x")},
                                                           {"y", at.value("y")},
                                                           {"button", "right"},
                                                           {"clickCount", 1}});
    page.call(QStringLiteral("Input.dispatchMouseEvent"), {{"type", "mouseWheel"},
                                                           {"x", at.value("x")},
                                                           {"y", at.value("y")},
                                                           {"deltaX", 0},
                                                           {"deltaY", -100}});
    ASSERT_TRUE(wait_for([&] { return recorder.clicks().size() >= 3; })) << h.log();
    EXPECT_EQ(recorder.clicks()[1].button, 3);
    EXPECT_EQ(recorder.clicks()[2].button, 4);
    EXPECT_EQ(recorder.clicks().size(), 3u) << "one notch is one step";

    // Typing into the page: Latin capitals, Cyrillic, digits and punctuation.
    const QString word = QStringLiteral("Web, Жоро 42!");
    for (const QChar c : word) {
        const QString key(c);
        page.call(QStringLiteral("Input.dispatchKeyEvent"),
                  {{"type", "keyDown"}, {"key", key}, {"text", key}, {"unmodifiedText", key}});
        page.call(QStringLiteral("Input.dispatchKeyEvent"), {{"type", "keyUp"}, {"key", key}});
    }
    // Each key once: a repeat the X server adds while a busy machine holds a key is left out.
    EXPECT_TRUE(wait_for([&] { return recorder.pressed_text() == word; }, 10s))
        << recorder.pressed_text().toStdString() << "\n"
        << said(page);
    EXPECT_TRUE(wait_for([&] { return x.keys_down() == 0; })) << "no key left held";

    // A file from the page to the host, chosen in its file field.
    const QByteArray up = pattern(300 * 1024 + 77, 3);
    const QString up_path = tmp.filePath(QStringLiteral("от-браузъра.bin"));
    {
        QFile f(up_path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(up);
    }
    const auto doc = page.call(QStringLiteral("DOM.getDocument"));
    ASSERT_TRUE(doc);
    const auto input = page.call(
        QStringLiteral("DOM.querySelector"),
        {{"nodeId", doc->value("root").toObject().value("nodeId")}, {"selector", "#send-files"}});
    ASSERT_TRUE(input);
    ASSERT_TRUE(page.call(QStringLiteral("DOM.setFileInputFiles"),
                          {{"files", QJsonArray{up_path}}, {"nodeId", input->value("nodeId")}}));
    const std::optional<QJsonObject> stored = h.wait(
        "file", [](auto& e) { return e.value("state").toString() == QLatin1String("done"); }, 30s);
    ASSERT_TRUE(stored) << h.log() << said(page);
    QFile saved(stored->value("path").toString());
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly)) << stored->value("path").toString().toStdString();
    EXPECT_EQ(sha256(saved.readAll()), sha256(up));
    EXPECT_EQ(QFileInfo(saved).fileName(), QStringLiteral("от-браузъра.bin"));
    EXPECT_TRUE(page.until(QStringLiteral("document.querySelector('#transfers "
                                          "li[data-dir=\"out\"]').dataset.state === 'done'"),
                           10s));

    // A file from the host: offered on the page, taken there, checked there and by this test.
    const QByteArray down = pattern(200 * 1024 + 5, 9);
    const QString down_path = tmp.filePath(QStringLiteral("from-host.dat"));
    {
        QFile f(down_path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(down);
    }
    h.send({{"cmd", "send_files"}, {"paths", QJsonArray{down_path}}});
    ASSERT_TRUE(page.until(
        QStringLiteral("!!document.querySelector('#transfers li[data-dir=\"in\"] .take')"), 20s))
        << h.log() << said(page);
    page.eval(QStringLiteral(
        "document.querySelector('#transfers li[data-dir=\"in\"] .take').click(); true"));
    ASSERT_TRUE(page.until(
        QStringLiteral("document.querySelector('#transfers li[data-dir=\"in\"]').dataset.state "
                       "=== 'done'"),
        30s))
        << h.log() << said(page);
    const QString in_page = page.eval(QStringLiteral(R"((async () => {
            const link = document.querySelector('#transfers li[data-dir="in"] a.save');
            const bytes = await (await fetch(link.href)).arrayBuffer();
            const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
            return link.download + ' ' + bytes.byteLength + ' ' +
                Array.from(digest, b => b.toString(16).padStart(2, '0')).join('');
        })())"))
                                .toString();
    EXPECT_EQ(in_page, QStringLiteral("from-host.dat %1 %2").arg(down.size()).arg(sha256(down)));
    EXPECT_TRUE(h.wait(
        "file",
        [](auto& e) {
            return e.value("dir").toString() == QLatin1String("out") &&
                   e.value("state").toString() == QLatin1String("done");
        },
        10s));

    // The clipboard, where the browser allows it: here it was allowed for the page's origin.
    ASSERT_TRUE(page.browser_call(
        QStringLiteral("Browser.grantPermissions"),
        {{"origin", service.base_url()},
         {"permissions", QJsonArray{"clipboardReadWrite", "clipboardSanitizedWrite"}}}));
    page.call(QStringLiteral("Emulation.setFocusEmulationEnabled"), {{"enabled", true}});
    const QString from_host = QStringLiteral("скопирано на хоста ✓");
    HostClipboard owner(x.display(), from_host);
    EXPECT_TRUE(page.until(
        QStringLiteral("navigator.clipboard.readText().then(t => t === %1)").arg(quoted(from_host)),
        15s))
        << said(page) << h.log();
    const QString from_page = QStringLiteral("от браузъра — 2");
    page.eval(QStringLiteral("navigator.clipboard.writeText(%1).then(() => "
                             "document.getElementById('paste').click()).then(() => true)")
                  .arg(quoted(from_page)));
    EXPECT_TRUE(wait_for([&] { return HostClipboard::read(x.display()) == from_page; }, 15s))
        << HostClipboard::read(x.display()).toStdString() << "\n"
        << said(page);

    // Ctrl+V on the picture: the page's clipboard goes first, then the keys.
    const QString pasted = QStringLiteral("поставено с Ctrl+V");
    page.eval(QStringLiteral("navigator.clipboard.writeText(%1).then(() => "
                             "document.getElementById('screen').focus()).then(() => true)")
                  .arg(quoted(pasted)));
    page.call(QStringLiteral("Input.dispatchKeyEvent"), {{"type", "rawKeyDown"},
                                                         {"key", "Control"},
                                                         {"code", "ControlLeft"},
                                                         {"windowsVirtualKeyCode", 17},
                                                         {"modifiers", 2}});
    page.call(QStringLiteral("Input.dispatchKeyEvent"), {{"type", "rawKeyDown"},
                                                         {"key", "v"},
                                                         {"code", "KeyV"},
                                                         {"windowsVirtualKeyCode", 86},
                                                         {"modifiers", 2},
                                                         {"commands", QJsonArray{"paste"}}});
    page.call(QStringLiteral("Input.dispatchKeyEvent"), {{"type", "keyUp"},
                                                         {"key", "v"},
                                                         {"code", "KeyV"},
                                                         {"windowsVirtualKeyCode", 86},
                                                         {"modifiers", 2}});
    page.call(QStringLiteral("Input.dispatchKeyEvent"), {{"type", "keyUp"},
                                                         {"key", "Control"},
                                                         {"code", "ControlLeft"},
                                                         {"windowsVirtualKeyCode", 17}});
    EXPECT_TRUE(wait_for([&] { return HostClipboard::read(x.display()) == pasted; }, 15s))
        << HostClipboard::read(x.display()).toStdString() << "\n"
        << said(page);
    EXPECT_TRUE(wait_for([&] { return x.keys_down() == 0; })) << "Control was let go";

    // The page in the system's light and in its dark colours: FILE.png and FILE-dark.png.
    const QString shot_path = QString::fromLocal8Bit(qgetenv("VURN_WEB_SHOT"));
    if (!shot_path.isEmpty()) {
        for (const char* scheme : {"light", "dark"}) {
            page.call(QStringLiteral("Emulation.setEmulatedMedia"),
                      {{"features", QJsonArray{QJsonObject{{"name", "prefers-color-scheme"},
                                                           {"value", scheme}}}}});
            wait_for([] { return false; }, 300ms);
            const auto shot =
                page.call(QStringLiteral("Page.captureScreenshot"), {{"format", "png"}});
            ASSERT_TRUE(shot);
            QString path = shot_path;
            if (QLatin1String(scheme) == QLatin1String("dark")) {
                if (path.endsWith(QLatin1String(".png")))
                    path.chop(4);
                path += QStringLiteral("-dark.png");
            }
            QFile out(path);
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
            out.write(QByteArray::fromBase64(shot->value("data").toString().toLatin1()));
        }
    }

    // Disconnecting on the page ends the host's session too.
    page.eval(QStringLiteral("document.getElementById('disconnect').click(); true"));
    const auto ended = h.wait("ended", {}, 20s);
    ASSERT_TRUE(ended) << h.log();
    EXPECT_EQ(ended->value("reason").toString(), QStringLiteral("closed_by_viewer"));
}

// The page's own pieces against the program's: the access proof for passwords and salts of
// several kinds, and the chunked SHA-256 of files around every block boundary, beside the
// browser's whole-buffer digest.
TEST_F(WebViewer, ThePagesProofAndDigestAreTheProgramsOwn) {
    web_test::DevTools page(QString::fromLatin1(CHROMIUM), service.base_url() + "/web/", 800, 600);
    ASSERT_TRUE(page.ok()) << page.error().toStdString();
    ASSERT_TRUE(page.until(QStringLiteral("document.readyState === 'complete'"), 20s));
    const struct {
        QString password;
        QByteArray salt;
    } cases[] = {{QStringLiteral("sesame"), QByteArray(16, '\x01')},
                 {QStringLiteral("Парола с интервали и ✓"), protocol::new_salt()},
                 {QString(), protocol::new_salt()}};
    for (const auto& c : cases) {
        const QByteArray nonce = protocol::new_nonce();
        const QString expected = protocol::proof(protocol::password_key(c.password, c.salt), nonce);
        const QString got =
            page.eval(QStringLiteral("import('./protocol.js').then(p => p.proof(%1, '%2', '%3'))")
                          .arg(quoted(c.password), QString::fromLatin1(c.salt.toHex()),
                               QString::fromLatin1(nonce.toHex())))
                .toString();
        EXPECT_EQ(got, expected) << c.password.toStdString() << "\n" << said(page);
    }
    EXPECT_EQ(page.eval(QStringLiteral("import('./protocol.js').then(p => p.proof('x', 'zz', ''))"))
                  .toString(),
              QString())
        << "broken hex in the hello gives the empty proof";

    // Sizes at and around the 64-byte blocks and the 56-byte padding edge, fed in uneven pieces.
    const QJsonValue mismatches = page.eval(QStringLiteral(R"((async () => {
        const p = await import('./protocol.js');
        const bad = [];
        for (const size of [0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 65537]) {
            const data = new Uint8Array(size).map((_, i) => (i * 131 + 7) & 0xff);
            const h = new p.Sha256();
            for (let at = 0, step = 1; at < size; at += step, step = step * 3 % 97 + 1)
                h.update(data.subarray(at, at + step));
            const whole = new Uint8Array(await crypto.subtle.digest('SHA-256', data));
            if (h.hex() !== p.toHex(whole)) bad.push(size);
        }
        return bad.join(',');
    })())"));
    EXPECT_EQ(mismatches.toString(), QString()) << said(page);
}

// A host without a password asks its user. The page says that it waits for that person (in the
// page's language, with the program's words) and keeps a way to give up; it goes on as the host
// allowed, or shows the refusal, or gives up itself and the host's question goes with it.
struct ApprovalCase {
    const char* name;
    const char* lang;
    QStringList host_args;
    const char* waiting; // the status while the host's user decides, {name} for the host's name
    const char* state;   // where the page ends up: "active" or "ended"
    const char* after;   // its status there
    const char* reason;  // the page's end reason ("" while active)
    bool give_up;        // the page's cancel button is pressed while it waits
};

class Approval : public WebViewer, public testing::WithParamInterface<ApprovalCase> {};

TEST_P(Approval, ThePageWaitsForTheHostsUserAndFollowsTheAnswer) {
    const ApprovalCase& c = GetParam();
    Headless& h = host(c.host_args);
    ASSERT_FALSE(code.isEmpty());
    const QString name = name_of(h);
    auto page = open_page(QStringLiteral("&lang=") + QLatin1String(c.lang));
    dial(*page);
    ASSERT_TRUE(h.wait("ask", {}, 30s)) << h.log() << said(*page);
    ASSERT_TRUE(until_state(*page, "waiting", 10s)) << text_of(*page, "status").toStdString();
    const auto fill = [&](const char* text) {
        return QString::fromUtf8(text).replace("{name}", name);
    };
    EXPECT_EQ(text_of(*page, "status"), fill(c.waiting));
    EXPECT_EQ(page->eval(QStringLiteral("document.getElementById('cancel').hidden")).toBool(),
              false)
        << "a way to give up while waiting";
    EXPECT_EQ(page->eval(QStringLiteral("document.getElementById('dial').hidden")).toBool(), true);
    if (c.give_up)
        page->eval(QStringLiteral("document.getElementById('cancel').click(); true"));

    ASSERT_TRUE(until_state(*page, c.state, 40s)) << text_of(*page, "status").toStdString() << "\n"
                                                  << said(*page) << "\n"
                                                  << h.log();
    EXPECT_EQ(text_of(*page, "status"), fill(c.after));
    EXPECT_EQ(page->eval(QStringLiteral("document.body.dataset.reason || ''")).toString(),
              QLatin1String(c.reason));
    EXPECT_EQ(page->eval(QStringLiteral("document.getElementById('cancel').hidden")).toBool(),
              true);
    EXPECT_EQ(h.all("ask").size(), 1u);
    if (QLatin1String(c.state) == QLatin1String("active")) {
        EXPECT_TRUE(h.wait(
            "state", [](auto& e) { return is_state(e, "active"); }, 10s))
            << h.log();
        // A click on the picture reaches the host only when its user allowed control.
        e2e::Recorder recorder(x.display(), QRect(600, 300, 400, 300));
        ASSERT_TRUE(wait_for([&] { return recorder.ready(); }));
        ASSERT_TRUE(
            page->until(QStringLiteral("document.getElementById('screen').width === 1920"), 20s));
        click_at(*page, 800, 450);
        if (c.host_args.contains(QStringLiteral("control"))) {
            ASSERT_TRUE(wait_for([&] { return !recorder.clicks().empty(); })) << h.log();
            EXPECT_NEAR(recorder.clicks()[0].x, 800, 2);
            EXPECT_NEAR(recorder.clicks()[0].y, 450, 2);
        } else {
            wait_for([] { return false; }, 1500ms);
            EXPECT_TRUE(recorder.clicks().empty()) << "viewing only";
        }
    } else {
        EXPECT_EQ(page->eval(QStringLiteral("document.getElementById('dial').hidden")).toBool(),
                  false)
            << "the code can be dialled again";
        const auto ended = h.wait("ended", {}, 20s);
        ASSERT_TRUE(ended) << h.log();
        EXPECT_EQ(ended->value("reason").toString(),
                  c.give_up ? QStringLiteral("closed_by_viewer") : QLatin1String(c.reason));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Approval,
    testing::Values(ApprovalCase{"allows_control",
                                 "bg",
                                 {"--answer", "control", "--answer-delay-ms", "3000"},
                                 "Чака {name} да одобри…",
                                 "active",
                                 "Свързан с {name}.",
                                 "",
                                 false},
                    ApprovalCase{"allows_viewing_in_english",
                                 "en",
                                 {"--answer", "view", "--answer-delay-ms", "3000"},
                                 "Waiting for {name} to approve…",
                                 "active",
                                 "Connected to {name} — view only.",
                                 "",
                                 false},
                    ApprovalCase{"refuses",
                                 "bg",
                                 {"--answer", "reject", "--answer-delay-ms", "3000"},
                                 "Чака {name} да одобри…",
                                 "ended",
                                 "Другата страна отказа.",
                                 "rejected",
                                 false},
                    ApprovalCase{"page_gives_up_in_english",
                                 "en",
                                 {"--answer", "never"},
                                 "Waiting for {name} to approve…",
                                 "ended",
                                 "You ended the connection.",
                                 "closed_by_viewer",
                                 true}),
    [](const auto& info) { return std::string(info.param.name); });

// The page asks the host for a file as the program's viewer does: the host's user is asked,
// may say no (the page says so), and answers a later request by sending a file, which arrives.
TEST_F(WebViewer, AsksTheHostForAFile) {
    Headless& h = host({"--password", PASSWORD});
    const QString name = name_of(h);
    auto page = open_page(QStringLiteral("&lang=bg"));
    dial(*page, PASSWORD);
    ASSERT_TRUE(until_state(*page, "active")) << said(*page) << h.log();
    ASSERT_TRUE(
        page->until(QStringLiteral("!document.getElementById('file-actions').hidden"), 10s));
    // The file channel may open a moment after the picture's.
    ASSERT_TRUE(h.wait(
        "state", [](auto& e) { return is_state(e, "active"); }, 10s));

    const auto ask = [&] {
        const size_t before = h.all("file_requested").size();
        page->eval(QStringLiteral("document.getElementById('request-file').click(); true"));
        return wait_for([&] { return h.all("file_requested").size() > before; }, 10s);
    };
    ASSERT_TRUE(ask()) << h.log() << said(*page);
    EXPECT_EQ(text_of(*page, "status"),
              QStringLiteral("Помолихте %1 за файл — чака да избере.").arg(name));
    h.send({{"cmd", "decline_request"}});
    EXPECT_TRUE(page->until(QStringLiteral("document.getElementById('status').textContent === %1")
                                .arg(quoted(QStringLiteral("%1 отказа да прати файл.").arg(name))),
                            10s))
        << text_of(*page, "status").toStdString();

    // The host passes at most one request in three seconds to its user.
    wait_for([] { return false; }, 3200ms);
    ASSERT_TRUE(ask()) << h.log();
    const QByteArray data = pattern(90 * 1024 + 11, 21);
    const QString path = tmp.filePath(QStringLiteral("поискан.txt"));
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
    }
    h.send({{"cmd", "send_files"}, {"paths", QJsonArray{path}}});
    ASSERT_TRUE(page->until(
        QStringLiteral("!!document.querySelector('#transfers li[data-dir=\"in\"] .take')"), 20s))
        << h.log() << said(*page);
    EXPECT_EQ(page->eval(QStringLiteral("document.querySelector('#transfers li[data-dir=\"in\"] "
                                        ".take').getAttribute('aria-label')"))
                  .toString(),
              QStringLiteral("Приеми: поискан.txt"));
    page->eval(QStringLiteral(
        "document.querySelector('#transfers li[data-dir=\"in\"] .take').click(); true"));
    ASSERT_TRUE(page->until(
        QStringLiteral("document.querySelector('#transfers li[data-dir=\"in\"]').dataset.state "
                       "=== 'done'"),
        20s))
        << h.log() << said(*page);
    EXPECT_EQ(page->eval(QStringLiteral("document.querySelector('#transfers li[data-dir=\"in\"]')"
                                        ".dataset.sha256"))
                  .toString(),
              sha256(data));
    EXPECT_EQ(page->eval(QStringLiteral("document.querySelector('#transfers li[data-dir=\"in\"] "
                                        ".name').textContent"))
                  .toString(),
              QStringLiteral("поискан.txt"));
    EXPECT_EQ(page->eval(QStringLiteral("document.querySelector('#transfers li[data-dir=\"in\"] "
                                        "a.save').getAttribute('aria-label')"))
                  .toString(),
              QStringLiteral("Запази: поискан.txt"));
}

// A host with two monitors: the page lists both with the program's words and switches the
// picture to the one chosen, and back.
TEST_F(WebViewer, ListsTheHostsMonitorsAndSwitchesBetweenThem) {
    x.set_monitors({{0, 0, 1280, 1080}, {1280, 0, 640, 1080}});
    e2e::Desk desk(x.display());
    ASSERT_TRUE(desk.ok());
    desk.put(0, 0, card(1280, 1080));
    desk.put(1280, 0, card(640, 1080).mirrored(true, false));
    desk.sync();
    Headless& h = host({"--password", PASSWORD});
    auto page = open_page(QStringLiteral("&lang=bg"));
    dial(*page, PASSWORD);
    ASSERT_TRUE(until_state(*page, "active")) << said(*page) << h.log();
    ASSERT_EQ(page->eval(QStringLiteral("document.getElementById('monitor').hidden")).toBool(),
              false);
    const QJsonArray options =
        page->eval(QStringLiteral("Array.from(document.querySelectorAll('#monitor "
                                  "option'), o => [o.value, o.textContent])"))
            .toArray();
    ASSERT_EQ(options.size(), 2) << said(*page);
    EXPECT_EQ(options[0].toArray()[0].toString(), QStringLiteral("1"));
    EXPECT_EQ(options[1].toArray()[0].toString(), QStringLiteral("2"));
    EXPECT_TRUE(options[0].toArray()[1].toString().startsWith(QStringLiteral("Монитор 1 (")))
        << options[0].toArray()[1].toString().toStdString();
    EXPECT_TRUE(options[1].toArray()[1].toString().startsWith(QStringLiteral("Монитор 2 (")));

    // The first monitor at the start, then the second chosen, then the first again.
    const struct {
        int monitor;
        QRect area;
    } steps[] = {
        {1, QRect(0, 0, 1280, 1080)}, {2, QRect(1280, 0, 640, 1080)}, {1, QRect(0, 0, 1280, 1080)}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.monitor);
        if (&step != &steps[0])
            page->eval(QStringLiteral("(() => { const s = document.getElementById('monitor'); "
                                      "s.value = '%1'; s.dispatchEvent(new Event('change')); "
                                      "return true; })()")
                           .arg(step.monitor));
        e2e::Difference d{255, 1};
        QImage shown;
        for (int i = 0; i < 40; ++i) {
            shown = canvas(*page);
            if (shown.size() == step.area.size()) {
                d = e2e::compare(shown.convertToFormat(QImage::Format_RGB32),
                                 e2e::grab_screen(x.display()).copy(step.area));
                if (d.mean < 3.0 && d.far_share < 0.01)
                    break;
            }
            wait_for([] { return false; }, 250ms);
        }
        EXPECT_EQ(shown.size(), step.area.size());
        EXPECT_LT(d.mean, 3.0) << said(*page);
        EXPECT_LT(d.far_share, 0.01);
    }
}

// Refused registrations read as the program's: a service that allows one registration a minute
// from this address (the host took it) turns the page away with the program's sentence, and
// the page offers the dial again.
TEST_F(WebViewer, ARefusedRegistrationSaysToWait) {
    testing_support::Rendezvous strict{QStringLiteral(VURN_RENDEZVOUS),
                                       {QStringLiteral("--rate-public"), QStringLiteral("1")}};
    ASSERT_TRUE(strict.running()) << strict.log().toStdString();
    const struct {
        const char* lang;
        const char* text;
    } cases[] = {{"bg", "Твърде много опити. Изчакайте минута."},
                 {"en", "Too many attempts. Please wait a minute."}};
    // This address's one registration goes to a first page.
    web_test::DevTools first(QString::fromLatin1(CHROMIUM),
                             strict.base_url() + QStringLiteral("/web/?code=123456789"), 800, 600);
    ASSERT_TRUE(first.ok()) << first.error().toStdString();
    ASSERT_TRUE(
        first.until(QStringLiteral("document.getElementById('code').value.length === 9"), 20s));
    dial(first);
    ASSERT_TRUE(until_state(first, "ended", 20s)) << said(first);
    EXPECT_NE(text_of(first, "status"), QString::fromUtf8(cases[0].text))
        << "the first registration went through; the code is unknown";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lang);
        web_test::DevTools page(QString::fromLatin1(CHROMIUM),
                                strict.base_url() + QStringLiteral("/web/?code=123456789&lang=") +
                                    QLatin1String(c.lang),
                                800, 600);
        ASSERT_TRUE(page.ok());
        ASSERT_TRUE(
            page.until(QStringLiteral("document.getElementById('code').value.length === 9"), 20s));
        dial(page);
        EXPECT_TRUE(
            page.until(QStringLiteral("document.getElementById('status').textContent === %1")
                           .arg(quoted(QString::fromUtf8(c.text))),
                       20s))
            << text_of(page, "status").toStdString();
        EXPECT_EQ(page.eval(QStringLiteral("document.body.dataset.state")).toString(),
                  QStringLiteral("ended"));
        EXPECT_EQ(page.eval(QStringLiteral("document.getElementById('dial').hidden")).toBool(),
                  false);
    }
}

QImage from_data_url(const QString& url) {
    const qsizetype comma = url.indexOf(QLatin1Char(','));
    return comma < 0 ? QImage()
                     : QImage::fromData(QByteArray::fromBase64(url.mid(comma + 1).toLatin1()));
}

// Pictures on the clipboard cross as the program carries them (PNG in Base64), where the
// browser lets the page at its clipboard: the host's picture lands in the page's clipboard with
// every pixel, and one the page copied lands in the host's.
TEST_F(WebViewer, ClipboardPicturesCrossBothWays) {
    Headless& h = host({"--password", PASSWORD});
    auto page = open_page();
    ASSERT_TRUE(page->browser_call(
        QStringLiteral("Browser.grantPermissions"),
        {{"origin", service.base_url()},
         {"permissions", QJsonArray{"clipboardReadWrite", "clipboardSanitizedWrite"}}}));
    page->call(QStringLiteral("Emulation.setFocusEmulationEnabled"), {{"enabled", true}});
    dial(*page, PASSWORD);
    ASSERT_TRUE(until_state(*page, "active")) << said(*page) << h.log();
    ASSERT_TRUE(h.wait(
        "state", [](auto& e) { return is_state(e, "active"); }, 10s));

    const QImage from_host = card(96, 64);
    QByteArray png;
    {
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        ASSERT_TRUE(from_host.save(&buffer, "PNG"));
    }
    HostClipboard owner(x.display(), png, QStringLiteral("image/png"));
    const QString read_image = QStringLiteral(R"((async () => {
        for (const item of await navigator.clipboard.read()) {
            if (!item.types.includes('image/png')) continue;
            const blob = await item.getType('image/png');
            return await new Promise(r => { const f = new FileReader();
                f.onload = () => r(f.result); f.readAsDataURL(blob); });
        }
        return '';
    })())");
    QImage in_page;
    ASSERT_TRUE(wait_for(
        [&] {
            in_page = from_data_url(page->eval(read_image).toString());
            return !in_page.isNull();
        },
        15s))
        << said(*page) << h.log();
    EXPECT_EQ(in_page.size(), from_host.size());
    EXPECT_EQ(e2e::compare(in_page.convertToFormat(QImage::Format_RGB32), from_host).mean, 0.0);

    // Pictures the page draws and copies: one handed over with the button, one with Ctrl+V on
    // the picture (the clipboard first, then the keys).
    const auto copy_in_page = [&](const char* fill, const char* box) {
        return from_data_url(page->eval(QStringLiteral(R"((async () => {
            const c = document.createElement('canvas');
            c.width = 50; c.height = 30;
            const g = c.getContext('2d');
            g.fillStyle = '%1'; g.fillRect(0, 0, 50, 30);
            g.fillStyle = '%2'; g.fillRect(10, 5, 25, 15);
            const blob = await new Promise(r => c.toBlob(r, 'image/png'));
            await navigator.clipboard.write([new ClipboardItem({'image/png': blob})]);
            return c.toDataURL('image/png');
        })())")
                                            .arg(QLatin1String(fill), QLatin1String(box)))
                                 .toString());
    };
    const auto reaches_host = [&](const QImage& drawn) {
        QImage on_host;
        const bool same = wait_for(
            [&] {
                on_host = QImage::fromData(
                    HostClipboard::read_bytes(x.display(), QStringLiteral("image/png")), "PNG");
                return on_host.size() == drawn.size() &&
                       e2e::compare(on_host.convertToFormat(QImage::Format_RGB32),
                                    drawn.convertToFormat(QImage::Format_RGB32))
                               .mean == 0.0;
            },
            15s);
        return same;
    };
    const QImage first = copy_in_page("#d03060", "#20a0f0");
    ASSERT_FALSE(first.isNull()) << said(*page);
    page->eval(QStringLiteral("document.getElementById('paste').click(); true"));
    EXPECT_TRUE(reaches_host(first)) << said(*page) << h.log();

    const QImage second = copy_in_page("#30c070", "#202020");
    ASSERT_FALSE(second.isNull()) << said(*page);
    page->eval(QStringLiteral("document.getElementById('screen').focus(); true"));
    page->call(QStringLiteral("Input.dispatchKeyEvent"), {{"type", "rawKeyDown"},
                                                          {"key", "Control"},
                                                          {"code", "ControlLeft"},
                                                          {"windowsVirtualKeyCode", 17},
                                                          {"modifiers", 2}});
    page->call(QStringLiteral("Input.dispatchKeyEvent"), {{"type", "rawKeyDown"},
                                                          {"key", "v"},
                                                          {"code", "KeyV"},
                                                          {"windowsVirtualKeyCode", 86},
                                                          {"modifiers", 2},
                                                          {"commands", QJsonArray{"paste"}}});
    page->call(QStringLiteral("Input.dispatchKeyEvent"), {{"type", "keyUp"},
                                                          {"key", "v"},
                                                          {"code", "KeyV"},
                                                          {"windowsVirtualKeyCode", 86},
                                                          {"modifiers", 2}});
    page->call(QStringLiteral("Input.dispatchKeyEvent"), {{"type", "keyUp"},
                                                          {"key", "Control"},
                                                          {"code", "ControlLeft"},
                                                          {"windowsVirtualKeyCode", 17}});
    EXPECT_TRUE(reaches_host(second)) << said(*page) << h.log();
    EXPECT_TRUE(wait_for([&] { return x.keys_down() == 0; })) << "Control was let go";
}

// Every control has an accessible name, and every word of the page is the program's, in
// Bulgarian or in English: with English chosen no Bulgarian is left anywhere on the page.
TEST_F(WebViewer, EveryControlIsNamedInThePagesLanguage) {
    const QString unnamed = QStringLiteral(R"(Array.from(document.querySelectorAll(
        'button, input, select, canvas, a'))
        .filter(e => !(e.getAttribute('aria-label') || '').trim())
        .map(e => e.id || e.outerHTML.slice(0, 60)).join(' '))");
    const QString words = QStringLiteral(R"((() => {
        const out = [document.title];
        for (const e of document.querySelectorAll('*')) {
            for (const n of e.childNodes) if (n.nodeType === 3) out.push(n.textContent);
            for (const a of ['aria-label', 'title', 'placeholder']) out.push(e.getAttribute(a) || '');
        }
        return out.filter(t => /[\u0400-\u04ff]/.test(t)).join(' | ');
    })())");
    const struct {
        const char* lang;
        const char* connect;
        const char* screen;
        const char* intro;
    } cases[] = {
        {"bg", "Свържи", "Екранът на другия компютър",
         "Въведете кода на компютъра, към който да се свържете."},
        {"en", "Connect", "The other computer's screen",
         "Enter the code of the computer you want to connect to."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lang);
        web_test::DevTools page(
            QString::fromLatin1(CHROMIUM),
            service.base_url() + QStringLiteral("/web/?lang=") + QLatin1String(c.lang), 1000, 700);
        ASSERT_TRUE(page.ok());
        ASSERT_TRUE(page.until(
            QStringLiteral("document.body.dataset.ready === '%1'").arg(QLatin1String(c.lang)), 20s))
            << said(page);
        EXPECT_EQ(page.eval(unnamed).toString(), QString());
        EXPECT_EQ(page.eval(QStringLiteral(
                                "document.getElementById('connect').getAttribute('aria-label')"))
                      .toString(),
                  QString::fromUtf8(c.connect));
        EXPECT_EQ(page.eval(QStringLiteral(
                                "document.getElementById('screen').getAttribute('aria-label')"))
                      .toString(),
                  QString::fromUtf8(c.screen));
        EXPECT_EQ(text_of(page, "status"), QString::fromUtf8(c.intro));
        if (QLatin1String(c.lang) == QLatin1String("en")) {
            EXPECT_EQ(page.eval(words).toString(), QString());
        }
    }
}

} // namespace
