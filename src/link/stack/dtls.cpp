/*
 * Runs DTLS 1.2 over an ICE transport with OpenSSL kept off the socket. Datagrams from ICE go into
 * a memory BIO through incoming(), and pump() then drives the handshake or reads records and hands
 * their content to the callbacks. Output leaves through a custom BIO that passes each write to
 * IceTransport::send. OpenSSL has no clock of its own here, so a single-shot QTimer follows its
 * retransmission deadline until the handshake ends. The finished flag is the shared end state:
 * once it is set, by failure, by the peer's close or by close(), later calls do nothing.
 */
#include "link/stack/dtls.h"

#include "app/aio.h"
#include "app/logging.h"
#include "link/stack/ice.h"
#include "link/stack/rtc_log.h"

#include <QThread>
#include <QTimer>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <stdexcept>

namespace rtc {

namespace {

// Handshake flights must fit a datagram on every path; SCTP packets stay below as well.
constexpr int DTLS_MTU = 1200;
// Retransmission of a handshake flight: OpenSSL waits 1 s, then doubles up to 60 s, so on a
// link losing a fifth of its packets two lost flights in a row cost 3 s and three cost 7.
// There a round of two flights of a few datagrams each gets through only about every second
// try, and a flight sent before this side's ICE had its pair went nowhere but still backed
// the timer off. A flight is a few datagrams; resending it sooner costs little.
constexpr unsigned int FIRST_RETRANSMISSION_US = 300'000;
constexpr unsigned int LAST_RETRANSMISSION_US = 1'200'000;

// OpenSSL asks for each wait in microseconds and passes 0 for the first one. The waits run 300,
// 600, 1200 ms and then stay at 1200.
unsigned int next_timeout(SSL*, unsigned int previous_us) noexcept {
    if (previous_us == 0)
        return FIRST_RETRANSMISSION_US;
    return std::min(previous_us * 2, LAST_RETRANSMISSION_US);
}

QString openssl_error() {
    char text[256];
    // Takes the oldest queued error and drops the rest: SSL_get_error looks at this thread's
    // queue, so leftovers would spoil the verdict on a later call.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (!code)
        return QStringLiteral("DTLS error");
    ERR_error_string_n(code, text, sizeof text);
    return QString::fromLatin1(text);
}

QString fingerprint_of(X509* cert) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // The digest covers the whole DER form, signature included. SHA-256 gives 32 bytes, so the
    // text has 64 hex digits and 31 colons, 95 characters.
    X509_digest(cert, EVP_sha256(), digest, &size);
    QByteArray hex = QByteArray(reinterpret_cast<const char*>(digest), static_cast<int>(size))
                         .toHex(':')
                         .toUpper();
    return QString::fromLatin1(hex);
}

} // namespace

struct Certificate::Impl {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    QString fingerprint;
};

Certificate::Certificate() : m(std::make_unique<Impl>()) {}

Certificate::~Certificate() {
    // Both free functions accept null, so an object that generate() abandons halfway is released
    // here too.
    X509_free(m->cert);
    EVP_PKEY_free(m->key);
}

std::shared_ptr<Certificate> Certificate::generate() {
    // The constructor is private, which rules out make_shared. Owning the object from the start
    // also frees it when a step below throws.
    std::shared_ptr<Certificate> c(new Certificate);
    c->m->key = EVP_EC_gen("P-256");
    c->m->cert = X509_new();
    if (!c->m->key || !c->m->cert)
        throw std::runtime_error("cannot create a DTLS key");
    X509* x = c->m->cert;
    // The field counts from zero: 2 means X.509 version 3.
    X509_set_version(x, 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    // With the top bit clear, the DER integer needs no leading zero octet and stays within eight
    // bytes.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
    BN_free(bn);
    // Starting a day in the past keeps the certificate valid for a peer whose clock runs up to a
    // day behind.
    X509_gmtime_adj(X509_getm_notBefore(x), -24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("vurn"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, c->m->key);
    // Signing comes after every field is set, because the signature covers them; the fingerprint
    // comes after signing, because it covers the signature.
    if (!X509_sign(x, c->m->key, EVP_sha256()))
        throw std::runtime_error("cannot sign the DTLS certificate");
    c->m->fingerprint = fingerprint_of(x);
    return c;
}

QString Certificate::fingerprint() const {
    return m->fingerprint;
}

struct DtlsTransport::Impl {
    DtlsTransport* self = nullptr;
    // Not owned. The write BIO and flush() use it, so the ICE transport has to outlive their use.
    IceTransport* ice = nullptr;
    std::shared_ptr<Certificate> certificate;
    bool client = false;
    QString remote_fingerprint;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    // Belongs to ssl once SSL_set_bio has run, so it is never freed separately.
    BIO* in = nullptr;
    bool started = false, connected = false, finished = false;
    std::unique_ptr<QTimer> timer;

    // One method table, built on first use and shared by all transports; the Impl of each is
    // attached to its BIO as data.
    static BIO_METHOD* write_method() {
        // Each write is one datagram: a memory BIO would merge records and lose their bounds.
        static BIO_METHOD* method = [] {
            BIO_METHOD* bm = BIO_meth_new(BIO_TYPE_SOURCE_SINK | BIO_get_new_index(), "ice");
            BIO_meth_set_write(bm, [](BIO* b, const char* data, int size) noexcept -> int {
                Q_ASSERT(QThread::currentThread() == aio::thread());
                auto* impl = static_cast<Impl*>(BIO_get_data(b));
                // The destructor clears the data pointer, after which writes are dropped but still
                // reported as done.
                if (impl && impl->ice && size > 0)
                    impl->ice->send(data, static_cast<std::size_t>(size));
                return size; // a lost datagram is DTLS's to retransmit
            });
            BIO_meth_set_ctrl(bm, [](BIO*, int cmd, long, void*) noexcept -> long {
                switch (cmd) {
                // OpenSSL flushes after a flight and takes a result of 0 or less as a failed
                // write, so this must report success although nothing is buffered here.
                case BIO_CTRL_FLUSH:
                    return 1;
                case BIO_CTRL_DGRAM_QUERY_MTU:
                case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
                    return DTLS_MTU;
                default:
                    return 0;
                }
            });
            BIO_meth_set_create(bm, [](BIO* b) noexcept -> int {
                // BIO_write refuses a BIO that is not marked initialised.
                BIO_set_init(b, 1);
                return 1;
            });
            return bm;
        }();
        return method;
    }

    static int verify(X509_STORE_CTX* store, void*) noexcept {
        // Self-signed by design: trust comes from the fingerprint in the signed-off description.
        SSL* ssl = static_cast<SSL*>(
            X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        // This callback replaces OpenSSL's chain check entirely, so issuer and dates are not
        // looked at. Returning 0 aborts the handshake, also when the Impl or the certificate is
        // absent.
        auto* impl = ssl ? static_cast<Impl*>(SSL_get_app_data(ssl)) : nullptr;
        X509* leaf = X509_STORE_CTX_get0_cert(store);
        if (!impl || !leaf)
            return 0;
        if (fingerprint_of(leaf).compare(impl->remote_fingerprint, Qt::CaseInsensitive) != 0) {
            X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
            return 0;
        }
        return 1;
    }

    void arm_timer() {
        timeval tv{};
        if (ssl && DTLSv1_get_timeout(ssl, &tv)) {
            // Rounds down, so 299,600 µs becomes 299 ms, and a remainder under 1 ms is raised to
            // 1. Firing slightly early is harmless: DTLSv1_handle_timeout returns 0 when nothing
            // is due and the timer is armed again.
            const int ms = static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
            timer->start(std::max(ms, 1));
        } else {
            timer->stop();
        }
    }

    void fail(const QString& why) {
        if (finished)
            return;
        // Set before the callback, so a failure is reported once even if on_failed calls back into
        // this object.
        finished = true;
        timer->stop();
        qCWarning(lcRtc) << "DTLS:" << why;
        if (self->on_failed)
            self->on_failed(why);
    }

    // Runs the handshake or reads records until OpenSSL wants more input.
    void pump() {
        if (!connected) {
            const int r = SSL_do_handshake(ssl);
            if (r == 1) {
                // No return after this branch: application records may already be waiting behind
                // the last handshake message, and the loop below picks them up.
                connected = true;
                timer->stop();
                qCDebug(lcRtc) << "DTLS: connected";
                if (self->on_connected)
                    self->on_connected();
            } else {
                const int e = SSL_get_error(ssl, r);
                if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                    fail(QStringLiteral("handshake failed: ") + openssl_error());
                    return;
                }
                // Each handshake step may have sent a new flight with a new deadline, so the timer
                // is set afresh.
                arm_timer();
                return;
            }
        }
        // A record carries at most 16384 bytes of plaintext, so one read always takes a whole
        // record.
        char buffer[16384];
        // Checked on every turn because on_data may call close(), after which no further record is
        // delivered.
        while (ssl && !finished) {
            const int r = SSL_read(ssl, buffer, sizeof buffer);
            if (r > 0) {
                if (self->on_data)
                    self->on_data(buffer, static_cast<std::size_t>(r));
                continue;
            }
            const int e = SSL_get_error(ssl, r);
            if (e == SSL_ERROR_ZERO_RETURN) {
                // Set first, so send() and close() called from on_closed do nothing.
                finished = true;
                if (self->on_closed)
                    self->on_closed();
            } else if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                fail(QStringLiteral("read failed: ") + openssl_error());
            }
            break;
        }
    }
};

DtlsTransport::DtlsTransport(IceTransport& ice, std::shared_ptr<Certificate> certificate,
                             bool client, QString remote_fingerprint)
    : m(std::make_unique<Impl>()) {
    Q_ASSERT(QThread::currentThread() == aio::thread());
    m->self = this;
    m->ice = &ice;
    m->certificate = std::move(certificate);
    m->client = client;
    m->remote_fingerprint = std::move(remote_fingerprint);
    m->timer = std::make_unique<QTimer>();
    m->timer->setSingleShot(true);
    // The raw pointer is fine because Impl owns the timer, and the connection dies with it.
    QObject::connect(m->timer.get(), &QTimer::timeout, [impl = m.get()] {
        logging::guarded([&] {
            if (!impl->ssl || impl->finished)
                return;
            qCDebug(lcRtc) << "DTLS: retransmitting the last flight";
            if (DTLSv1_handle_timeout(impl->ssl) < 0)
                impl->fail(QStringLiteral("retransmission failed"));
            else
                impl->arm_timer();
        });
    });

    m->ctx = SSL_CTX_new(DTLS_method());
    if (!m->ctx)
        throw std::runtime_error("no DTLS context");
    SSL_CTX_set_min_proto_version(m->ctx, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(m->ctx, DTLS1_2_VERSION);
    // These suites all authenticate with ECDSA, matching the P-256 key of the certificate.
    SSL_CTX_set_cipher_list(m->ctx, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                                    "ECDHE-ECDSA-CHACHA20-POLY1305");
    SSL_CTX_set1_groups_list(m->ctx, "X25519:P-256");
    SSL_CTX_use_certificate(m->ctx, m->certificate->m->cert);
    SSL_CTX_use_PrivateKey(m->ctx, m->certificate->m->key);
    // Without VERIFY_PEER the server would never ask for the client's certificate.
    SSL_CTX_set_verify(m->ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_cert_verify_callback(m->ctx, &Impl::verify, nullptr);
    m->ssl = SSL_new(m->ctx);
    // verify() finds the expected fingerprint through this pointer, so it has to be set before the
    // handshake.
    SSL_set_app_data(m->ssl, m.get());
    // Makes OpenSSL keep the MTU set on the next line instead of asking the BIO for one.
    SSL_set_options(m->ssl, SSL_OP_NO_QUERY_MTU);
    SSL_set_mtu(m->ssl, DTLS_MTU);
    DTLS_set_timer_cb(m->ssl, &next_timeout);
    m->in = BIO_new(BIO_s_mem());
    // An empty memory BIO would otherwise report end of file; -1 makes it a retry, which pump()
    // sees as SSL_ERROR_WANT_READ.
    BIO_set_mem_eof_return(m->in, -1);
    BIO* out = BIO_new(Impl::write_method());
    BIO_set_data(out, m.get());
    SSL_set_bio(m->ssl, m->in, out);
    if (client)
        SSL_set_connect_state(m->ssl);
    else
        SSL_set_accept_state(m->ssl);
}

DtlsTransport::~DtlsTransport() {
    m->finished = true;
    m->timer->stop();
    if (m->ssl) {
        // Detached first, so nothing written while the SSL is torn down reaches ICE. The
        // destructor sends no close_notify; that takes a close() beforehand.
        BIO_set_data(SSL_get_wbio(m->ssl), nullptr);
        SSL_free(m->ssl);
    }
    SSL_CTX_free(m->ctx);
}

bool DtlsTransport::client() const {
    return m->client;
}

// Does nothing if incoming() has already begun the handshake. A server only gets as far as waiting
// for the client's first flight.
void DtlsTransport::start() {
    if (m->started || m->finished)
        return;
    m->started = true;
    qCDebug(lcRtc) << "DTLS: handshake starts as" << (m->client ? "client" : "server");
    m->pump();
}

void DtlsTransport::incoming(const char* data, std::size_t size) {
    // RFC 7983: DTLS records start with 20-63.
    if (m->finished || size == 0 || static_cast<unsigned char>(data[0]) < 20 ||
        static_cast<unsigned char>(data[0]) > 63)
        return;
    // The bytes just wait in the memory BIO until pump() runs OpenSSL over them.
    BIO_write(m->in, data, static_cast<int>(size));
    m->started = true; // a peer's flight may arrive before our own ICE state says connected
    m->pump();
}

bool DtlsTransport::send(const char* data, std::size_t size) {
    if (!m->connected || m->finished)
        return false;
    const int r = SSL_write(m->ssl, data, static_cast<int>(size));
    if (r <= 0) {
        // A failed write must not leave errors behind for the next SSL_get_error in pump().
        ERR_clear_error();
        return false;
    }
    return true;
}

void DtlsTransport::flush() {
    if (m->ice)
        m->ice->flush();
}

void DtlsTransport::close() {
    if (m->finished)
        return;
    m->finished = true;
    m->timer->stop();
    // SSL_shutdown is an error during the handshake, hence the check. It sends close_notify
    // without waiting for the answer. The SSL object stays until the destructor, since close() may
    // run inside a callback from pump().
    if (m->connected)
        SSL_shutdown(m->ssl);
    ERR_clear_error();
}

} // namespace rtc
