// The outside libraries the program links, each touched once without a display: the self-test's
// library lines. Versions come from the library where it reports one at run time, otherwise from
// the build (the version it was built against).

#include "app/vault.h"
#include "release/release.h"
#include "shell/selftest.h"

#include <QFileInfo>
#if defined(_WIN32)
// Before windows.h: curl and GLib bring the socket API.
#include <winsock2.h>

#include <windows.h>

#include <wincrypt.h>
#else
#include <QtWebSockets/qtwebsocketsversion.h>
#endif

#include <curl/curl.h>
#include <libyuv.h>
#include <nice/agent.h>
#include <openssl/crypto.h>
#include <turbojpeg.h>
#include <webp/encode.h>

#include <stdexcept>
#include <vector>

namespace selftest {

namespace {

// Callers that hold a C handle release it before they call this, because the exception would skip
// any cleanup written after it.
void require(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(what);
}

QString libnice() {
    // An agent on a context of its own: loads libnice, GLib and GIO, opens no socket.
    GMainContext* context = g_main_context_new();
    // The context's main loop is never run; creating the agent is the whole test.
    NiceAgent* agent = nice_agent_new(context, NICE_COMPATIBILITY_RFC5245);
    const bool made = agent != nullptr;
    // The agent goes before the context it was created on, and g_object_unref() must not be given
    // null.
    if (agent)
        g_object_unref(agent);
    g_main_context_unref(context);
    // Tested only now, through the saved flag, so that the context is released on failure too.
    require(made, "nice_agent_new failed");
    return QStringLiteral(VURN_NICE_VERSION);
}

QString libjpeg_turbo() {
    tjhandle handle = tjInitCompress();
    require(handle != nullptr, "tjInitCompress failed");
    // An 8 by 8 image of four-byte pixels, 256 bytes, all of one mid-grey value.
    std::vector<unsigned char> pixels(8 * 8 * 4, 0x80);
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    // The pitch of 0 means tightly packed rows, here 8 * 4 = 32 bytes. Because jpeg starts as
    // null, the library allocates the output buffer itself, and tjFree() has to release it.
    const int rc = tjCompress2(handle, pixels.data(), 8, 0, 8, TJPF_BGRX, &jpeg, &size, TJSAMP_420,
                               80, TJFLAG_FASTDCT);
    tjFree(jpeg);
    tjDestroy(handle);
    // rc and size are still at hand after the cleanup, so a failed encode throws without leaking
    // the handle or the buffer.
    require(rc == 0 && size > 0, "JPEG encoding failed");
    return QStringLiteral(VURN_TURBOJPEG_VERSION);
}

QString libwebp() {
    std::vector<uint8_t> pixels(8 * 8 * 4, 0x80);
    uint8_t* out = nullptr;
    // The stride is given in bytes, 8 * 4 = 32. A return of 0 means failure, in which case out is
    // still null and WebPFree() has nothing to free.
    const size_t size = WebPEncodeRGBA(pixels.data(), 8, 8, 8 * 4, 80, &out);
    WebPFree(out);
    require(size > 0, "WebP encoding failed");
    const int v = WebPGetEncoderVersion();
    // The version is packed with one byte for each part: 0x010203 gives "1.2.3".
    return QStringLiteral("%1.%2.%3").arg(v >> 16).arg((v >> 8) & 0xff).arg(v & 0xff);
}

QString libyuv() {
    // I420 keeps full-size luma and halves both chroma planes in each direction: 8 * 8 = 64 bytes
    // for y and 4 * 4 = 16 each for u and v. The strides below, 32, 8, 4 and 4, follow from that;
    // a larger image needs larger buffers.
    std::vector<uint8_t> argb(8 * 8 * 4, 0x80), y(64), u(16), v(16);
    require(libyuv::ARGBToI420(argb.data(), 32, y.data(), 8, u.data(), 4, v.data(), 4, 8, 8) == 0,
            "ARGBToI420 failed");
    return QString::number(LIBYUV_VERSION);
}

QString libcurl() {
    // The structure belongs to libcurl and is not freed here.
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    require(info && info->version, "no curl version");
    // ssl_version is null when libcurl was built without TLS, and HTTPS could not work then.
    require(info->ssl_version != nullptr, "libcurl without TLS");
    return QString::fromLatin1(info->version) + QStringLiteral(" (") +
           QString::fromLatin1(info->ssl_version) + QLatin1Char(')');
}

#if !defined(_WIN32)
QString ca_bundle() {
    CURL* handle = curl_easy_init();
    require(handle != nullptr, "curl_easy_init failed");
    char* path = nullptr;
    // No transfer is made: a fresh handle already knows the default path built into libcurl. path
    // stays null if there is none or the option is not supported.
    curl_easy_getinfo(handle, CURLINFO_CAINFO, &path);
    // Copied before the handle is cleaned up, so that nothing here depends on how long libcurl
    // keeps the string.
    const QString file = path ? QString::fromLocal8Bit(path) : QString();
    curl_easy_cleanup(handle);
    if (file.isEmpty())
        throw std::runtime_error("libcurl names no CA bundle");
    if (!QFileInfo(file).isReadable())
        throw std::runtime_error(("no CA bundle at " + file).toStdString());
    return file;
}

#endif

#if defined(_WIN32)
QString credential_manager() {
    require(vault::platform_store() != nullptr, "no Credential Manager store");
    return QStringLiteral("ok");
}

QString gdi() {
    // A null window asks for the whole screen. The context must be given back with ReleaseDC(),
    // which happens before the result is returned.
    HDC screen = GetDC(nullptr);
    require(screen != nullptr, "no screen device context");
    const int bits = GetDeviceCaps(screen, BITSPIXEL);
    ReleaseDC(nullptr, screen);
    return QStringLiteral("ok (%1 bit)").arg(bits);
}

QString send_input() {
    // GetModuleHandleW() adds no reference to the module, so there is nothing to free. The
    // function is only looked up; no input is sent.
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    require(user32 && GetProcAddress(user32, "SendInput"), "SendInput is missing");
    return QStringLiteral("ok");
}

// HTTPS goes through the system's root certificates here, not a bundle file.
QString root_store() {
    HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    require(store != nullptr, "the ROOT certificate store cannot be opened");
    int count = 0;
    // Each call frees the certificate passed in and returns the next, so a loop that runs to null
    // leaves none to free. Leaving it early would leak the current one.
    for (PCCERT_CONTEXT cert = nullptr; (cert = CertEnumCertificatesInStore(store, cert));)
        ++count;
    CertCloseStore(store, 0);
    require(count > 0, "the ROOT certificate store is empty");
    return QStringLiteral("%1 certificates").arg(count);
}
#else
QString libsecret() {
    // Only the creation of the store object is tested; no secret is read or written here.
    require(vault::platform_store() != nullptr, "no Secret Service store");
    return QStringLiteral(VURN_LIBSECRET_VERSION);
}
#endif

QString openssl() {
    // RFC 8032 §7.1, test 2: Ed25519 as the update check uses it.
    const QString key = QString::fromLatin1(
        QByteArray::fromHex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c")
            .toBase64());
    const QString signature = QString::fromLatin1(
        QByteArray::fromHex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
                            "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00")
            .toBase64());
    // verify_message() takes the signature and the key as Base64 text, hence the conversion from
    // hex above, while the message is the single raw byte 0x72.
    require(release::verify_message(QByteArray::fromHex("72"), signature, key),
            "Ed25519 does not verify");
    return QString::fromLatin1(OpenSSL_version(OPENSSL_VERSION));
}

} // namespace

#if defined(_WIN32)
// run() writes its lines in this order. An entry that only returns a version constant or "ok"
// makes no call into its library and cannot fail.
std::vector<Library> libraries() {
    return {
        {"usrsctp", [] { return QStringLiteral(VURN_USRSCTP_VERSION); }},
        {"libnice", libnice},
        {"GDI", gdi},
        {"SendInput", send_input},
        {"libjpeg-turbo", libjpeg_turbo},
        {"libwebp", libwebp},
        {"libyuv", libyuv},
        {"libcurl", libcurl},
        {"Credential Manager", credential_manager},
        {"CA certificates", root_store},
        {"WebSocket client", [] { return QStringLiteral("ok"); }},
        {"OpenSSL", openssl},
    };
}
#else
std::vector<Library> libraries() {
    // A non-empty text is printed in place of "ok", so the libXtst entry shows in the report as
    // skipped and still counts as passed.
    return {
        {"usrsctp", [] { return QStringLiteral(VURN_USRSCTP_VERSION); }},
        {"libnice", libnice},
        {"libxcb", [] { return QStringLiteral(VURN_XCB_VERSION); }},
        // Input injection needs a display; the check runs where there is none.
        {"libXtst", [] { return QStringLiteral("(без дисплей — пропуснат)"); }},
        {"libjpeg-turbo", libjpeg_turbo},
        {"libwebp", libwebp},
        {"libyuv", libyuv},
        {"libcurl", libcurl},
        {"libsecret", libsecret},
        {"CA bundle", ca_bundle},
        {"Qt WebSockets", [] { return QStringLiteral(QTWEBSOCKETS_VERSION_STR); }},
        {"OpenSSL", openssl},
    };
}

#endif

} // namespace selftest
