/*
 * Fetches one URL into a file with a single blocking curl transfer. curl hands each block of the
 * body to write_block(), which writes it to the open file and notes a failed write in the shared
 * Sink. The outcome is judged only after the file is flushed and closed: a write error, a curl
 * error or a status other than 200 removes the file and throws.
 */
#include "release/download.h"

#include "app/appenv.h"

#include <QFile>

#include <curl/curl.h>

#include <memory>
#include <stdexcept>

namespace release {

namespace {

struct Sink {
    QFile* file;
    bool failed = false;
};

// Called from curl's C code, which an exception must not cross, so failure is reported through the
// sink and the return value.
size_t write_block(char* data, size_t size, size_t count, void* user) noexcept {
    auto* sink = static_cast<Sink*>(user);
    const auto bytes = static_cast<qint64>(size * count);
    if (sink->file->write(data, bytes) != bytes) {
        sink->failed = true;
        return 0; // curl ends the transfer with a write error
    }
    return size * count;
}

struct CurlFree {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

} // namespace

void download_file(const QString& url, const QString& path, std::optional<qint64> expected_size) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error(
            ("cannot write " + path + ": " + file.errorString()).toStdString());
    std::unique_ptr<CURL, CurlFree> h(curl_easy_init());
    if (!h)
        throw std::runtime_error("curl_easy_init failed");
    const QByteArray address = url.toUtf8();
    const QByteArray agent = appenv::USER_AGENT.toUtf8();
    Sink sink{&file};
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h.get(), CURLOPT_URL, address.constData());
    curl_easy_setopt(h.get(), CURLOPT_USERAGENT, agent.constData());
    curl_easy_setopt(h.get(), CURLOPT_HTTPGET, 1L);
    // A redirect thus arrives as its own 3xx status and fails the test for 200 below.
    curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYHOST, 2L);
#if defined(_WIN32)
    // Windows has no CA bundle file: the system's root certificates decide.
    curl_easy_setopt(h.get(), CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
    // Keeps curl from using signals for its timeouts, which is unsuitable in a process with
    // several threads.
    curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT, DOWNLOAD_CONNECT_TIMEOUT_S);
    curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_TIME, DOWNLOAD_STALL_S);
    curl_easy_setopt(h.get(), CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(expected_size.value_or(DOWNLOAD_MAX_BYTES)));
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &write_block);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, error);
    const CURLcode rc = curl_easy_perform(h.get());
    long status = 0;
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
    // Buffered data may fail to reach the disk only here, for example when it is full, so the
    // result counts as a write error.
    const bool flushed = file.flush();
    file.close();
    QString why;
    // Write failures come first: curl would report only a general write error, while the file
    // knows the cause.
    if (sink.failed || !flushed)
        why = "cannot write " + path + ": " + file.errorString();
    else if (rc != CURLE_OK)
        why = QString::fromUtf8(*error ? error : curl_easy_strerror(rc));
    else if (status != 200)
        why = QStringLiteral("HTTP %1").arg(status);
    if (!why.isEmpty()) {
        QFile::remove(path);
        throw std::runtime_error(why.toStdString());
    }
}

} // namespace release
