/*
 * Gives this computer an identity on the service and keeps polling it for news. start() either
 * reads the stored token through load_token() or goes to register_device(); both paths end by
 * setting the token on the shared Api, emitting ready(), starting m_timer and opening the push
 * channel. From then on poll() carries the data: its answer is spread over the signals by
 * on_poll_result(), and its failures go to on_poll_failed(), which may lead back to registration.
 * Push events carry no data here, they just call hurry() so that a poll comes sooner. Blocking
 * work runs in jobs that take copies of what they need, and their callbacks check a QPointer
 * before touching the object.
 */
#include "service/device.h"

#include "app/aio.h"
#include "app/appenv.h"
#include "app/i18n.h"
#include "app/logging.h"
#include "app/platform.h"
#include "app/received.h"
#include "app/vault.h"
#include "app/workers.h"
#include "service/api.h"

#include <QCryptographicHash>
#include <QFile>
#include <QHostInfo>
#include <QLoggingCategory>
#include <QNetworkInterface>
#include <QPointer>

#include <algorithm>
#include <utility>

Q_LOGGING_CATEGORY(lcDevice, "device")

namespace {

// Delivered signal ids kept against repeats: past the first number, only the second stay.
constexpr qsizetype DELIVERED_MAX = 500;
constexpr qsizetype DELIVERED_KEEP = 200;

} // namespace

// The timer is set up but not started: ticks begin once there is a token, after on_token() or a
// successful registration. The machine id is computed once here and sent with each registration,
// so a repeated one names the same machine.
Device::Device(Api& api, QObject* parent, DeviceTiming timing)
    : QObject(parent), m_api(api), m_timing(timing),
      m_machine(machine_id(appenv::APP_ID, raw_machine_id())) {
    m_timer.setInterval(m_timing.poll_idle_ms);
    connect(&m_timer, &QTimer::timeout, this, &Device::poll);
}

Device::~Device() {
    if (m_push) {
        // Cut its connections to us while it surely lives: once disposed it may go on the network
        // thread at any moment, and QObject's own teardown here would still call into it as the
        // sender of those connections.
        disconnect(m_push, nullptr, this, nullptr);
        m_push->dispose(); // its service calls stop here; it goes on the network thread
    }
}

// Both on_token() and register_device() end here, and registration can happen again in the same
// run, so an existing channel is kept and the call does nothing.
void Device::_start_realtime() {
    if (m_push || !m_timing.push)
        return;
    // Created without a parent, because Qt refuses to move an object that has one to another
    // thread. Ownership therefore ends through dispose() in the destructor, not through the
    // QObject tree.
    m_push = new PushChannel(m_api, m_timing.push_timing);
    m_push->moveToThread(aio::thread());
    connect(m_push, &PushChannel::state, this, &Device::on_push_state);
    connect(m_push, &PushChannel::pushed, this, &Device::on_push_event);
    QPointer<PushChannel> push = m_push;
    // start() must run on the channel's own thread, so it is posted there. The QPointer covers a
    // channel that was disposed of and deleted before the posted call got its turn.
    aio::soon([push] {
        if (push)
            push->start();
    });
}

// Connecting polls at once, to fetch what gathered while no push could announce it, and relaxes
// the timer to the idle interval. On a loss the no-push interval applies for the moment; after a
// later successful poll settle_interval() chooses again, knowing whether push is offered at all.
void Device::on_push_state(bool connected) {
    m_push_connected = connected;
    if (connected) {
        m_timer.setInterval(m_timing.poll_idle_ms);
        poll();
    } else {
        m_timer.setInterval(m_timing.poll_no_rt_ms);
    }
}

void Device::on_push_event(const QString& name) {
    const bool hurried =
        name == QLatin1String("vurn.session") || name == QLatin1String("vurn.signal");
    // With 0 the busy period is over as soon as it begins: one poll goes out now and its
    // successful answer already restores the normal interval. Session and signal events keep the
    // fast pace for 30 seconds, as more changes tend to follow them.
    hurry(hurried ? 30 : 0);
}

// The first 24 of the 64 hex digits are cut into six groups of four, at offsets 0, 4, 8, 12, 16
// and 20. The prefix, the separators and the upper case are all part of the result: changing one
// gives every computer a new id.
QString Device::machine_id(const QString& product, const QString& raw) {
    const QByteArray digest =
        QCryptographicHash::hash(
            (QStringLiteral("quorl:") + product + QLatin1Char(':') + raw).toUtf8(),
            QCryptographicHash::Sha256)
            .toHex()
            .toUpper()
            .left(24);
    QStringList groups;
    for (int i = 0; i < 24; i += 4)
        groups << QString::fromLatin1(digest.mid(i, 4));
    return groups.join(QLatin1Char('-'));
}

QString Device::raw_machine_id() {
#if defined(_WIN32)
    const QString guid = platform::machine_guid();
    if (!guid.isEmpty())
        return guid;
#endif
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        QFile file(QString::fromLatin1(path));
        if (file.open(QIODevice::ReadOnly)) {
            const QString id = QString::fromUtf8(file.readAll()).trimmed();
            if (!id.isEmpty())
                return id;
            break; // the first readable file decides, even when empty
        }
    }
    // Takes the first adapter that is not loopback and has a non-zero hardware address, read as
    // one hexadecimal number and returned in decimal: 00:00:00:00:01:00 becomes 000000000100 and
    // then "256". An adapter without an address fails the conversion and is passed over.
    for (const QNetworkInterface& nic : QNetworkInterface::allInterfaces()) {
        if (nic.flags() & QNetworkInterface::IsLoopBack)
            continue;
        const QString mac = nic.hardwareAddress().remove(QLatin1Char(':'));
        bool ok = false;
        const qulonglong value = mac.toULongLong(&ok, 16);
        if (ok && value != 0)
            return QString::number(value);
    }
    return {};
}

QString Device::registration_name(const QString& host_name) {
    return host_name.isEmpty() ? i18n::tr("Компютър") : host_name;
}

QString Device::name() const {
    const QString own = m_info.value(QStringLiteral("name")).toString();
    return own.isEmpty() ? registration_name(QHostInfo::localHostName()) : own;
}

std::optional<QJsonObject> Device::user() const {
    const QJsonValue user = m_info.value(QStringLiteral("user"));
    if (!user.isObject())
        return std::nullopt;
    return user.toObject();
}

// The server's base URL is part of the key, so tokens for different servers lie side by side in
// the secret store and one is not handed to another.
QString Device::token_service() const {
    return appenv::APP_ID + QLatin1Char('@') + m_api.base_url();
}

// In support mode the stored code is neither read here nor written by register_device(), so each
// start gets a registration of its own. Otherwise a stored code leads to load_token(), and without
// one any token left in the Api is cleared before registering.
void Device::start() {
    if (!appenv::SUPPORT_MODE) {
        m_code = appenv::settings()->value(QStringLiteral("device_code")).toString();
        if (!m_code.isEmpty()) {
            load_token();
            return;
        }
        m_api.set_device_token(QString());
    }
    register_device();
}

// Also the retry step of on_token_unreadable(). The service key and the code are copied into the
// job so that it never reads this object from another thread.
void Device::load_token() {
    const QString service = token_service();
    const QString code = m_code;
    QPointer<Device> self(this);
    workers::run_async([service, code] { return vault::get(service, code); },
                       [self](QString token) {
                           if (self)
                               self->on_token(token);
                       },
                       [self](std::exception_ptr error) {
                           if (self)
                               self->on_token_unreadable(error);
                       });
}

void Device::on_token(const QString& token) {
    // Reads and clears the flag in one step, so that waiting_for_store() already answers false
    // when the slots of changed() run.
    const bool waited = std::exchange(m_waiting_for_store, false);
    if (waited)
        qCInfo(lcDevice) << "Системният ключодържател отговори";
    m_api.set_device_token(token);
    // An empty token means the store did answer but holds nothing for this code, so the code
    // cannot be used and a new registration follows. This differs from a store that fails to
    // answer, which arrives in on_token_unreadable() and keeps the code.
    if (token.isEmpty()) {
        if (waited)
            Q_EMIT changed();
        register_device();
        return;
    }
    Q_EMIT ready();
    if (waited)
        Q_EMIT changed();
    // The first poll goes out now, since the timer would fire only after a full interval.
    poll();
    m_timer.start();
    _start_realtime();
}

// The warning and changed() come with the first failure of a wait; later failures just schedule
// the next try. The retries go on without a limit, by default 10 seconds after each failure, until
// on_token() ends the wait.
void Device::on_token_unreadable(std::exception_ptr error) {
    // The token may well be in the store: registering now would replace this computer's code.
    if (!m_waiting_for_store) {
        m_waiting_for_store = true;
        qCWarning(lcDevice).noquote()
            << QStringLiteral("Чака системния ключодържател; кодът %1 се пази (%2)")
                   .arg(m_code, logging::describe(error));
        Q_EMIT changed();
    }
    QTimer::singleShot(m_timing.store_retry_ms, this, &Device::load_token);
}

// The job registers and stores the identity, then its callback puts the same result into this
// object and the Api. On failure the error is emitted and the whole call repeats after
// register_retry_ms, by default 15 seconds; there is no limit on the tries.
void Device::register_device() {
    const QString name = registration_name(QHostInfo::localHostName());
    const QString kind = appenv::SUPPORT_MODE ? QStringLiteral("support") : QString();
    const bool keep = !appenv::SUPPORT_MODE;
    const QString service = token_service();
    Api* api = &m_api;
    const QString machine = m_machine;
    QPointer<Device> self(this);
    workers::run_async(
        [api, name, machine, kind, keep, service] {
            QJsonObject result = api->register_device(name, machine, kind);
            if (keep) {
                // Kept here, off the GUI thread: the secret store may be slow to answer.
                const QString code = result.value(QStringLiteral("code")).toString();
                // The code goes to the settings before the token goes to the secret store. If the
                // second step fails, the exception is caught here so that the registration itself
                // still counts as successful.
                appenv::settings()->setValue(QStringLiteral("device_code"), code);
                try {
                    vault::set(service, code, result.value(QStringLiteral("token")).toString());
                } catch (const std::exception& e) {
                    // The device works this time; the next start registers anew.
                    qCWarning(lcDevice).noquote()
                        << QStringLiteral("token: ") + QString::fromUtf8(e.what());
                }
            }
            return result;
        },
        [this, self](QJsonObject result) {
            if (!self)
                return;
            m_code = result.value(QStringLiteral("code")).toString();
            // Code, token and info are all in place before ready() is emitted, so its slots can
            // already make calls as this device.
            m_api.set_device_token(result.value(QStringLiteral("token")).toString());
            m_info = result.value(QStringLiteral("device")).toObject();
            Q_EMIT ready();
            Q_EMIT changed();
            m_timer.start();
            _start_realtime();
        },
        [this, self](std::exception_ptr error) {
            if (!self)
                return;
            const QString text = error_text(error);
            qCWarning(lcDevice).noquote() << QStringLiteral("register: ") + text;
            Q_EMIT this->error(text);
            QTimer::singleShot(m_timing.register_retry_ms, this, &Device::register_device);
        });
}

// Both the timer and direct callers come here, and m_in_flight keeps it to one request at a time.
// Three calls during a running request set m_again three times but lead to one follow-up. Without
// a token the call does nothing, which covers the time while registration is under way.
void Device::poll() {
    if (m_api.device_token().isEmpty())
        return;
    if (m_in_flight) {
        m_again = true;
        return;
    }
    m_in_flight = true;
    Api* api = &m_api;
    // The highest signal id delivered so far goes with the request and tells the service what has
    // arrived. It is copied now because m_ack belongs to this object's thread.
    const qint64 ack = m_ack;
    QPointer<Device> self(this);
    workers::run_async([api, ack] { return api->poll(std::nullopt, ack); },
                       [self](QJsonObject result) {
                           if (self)
                               self->on_poll_result(result);
                       },
                       [self](std::exception_ptr error) {
                           if (self)
                               self->on_poll_failed(error);
                       });
}

void Device::on_poll_result(const QJsonObject& result) {
    // Cleared before any signal is emitted, so a slot that calls poll() or hurry() starts a
    // request at once instead of merely setting m_again.
    m_in_flight = false;
    if (m_offline) {
        m_offline = false;
        Q_EMIT changed();
    }
    const QJsonObject info = result.value(QStringLiteral("device")).toObject();
    // The record is replaced whole, unlike the merging in merge_info(), and changed() is emitted
    // only when something differs, so idle polls stay quiet.
    if (info != m_info) {
        m_info = info;
        Q_EMIT changed();
    }

    QList<qint64> seen;
    for (const QJsonValue& session : result.value(QStringLiteral("sessions")).toArray()) {
        Q_EMIT session_update(session.toObject());
        seen << received::integer(session.toObject().value(QStringLiteral("id"))).value_or(0);
    }
    // Sent after the single updates and also when the list is empty, so a receiver can find out
    // which sessions are no longer reported.
    Q_EMIT sessions_seen(seen);

    for (const QJsonValue& value : result.value(QStringLiteral("signals")).toArray()) {
        const QJsonObject record = value.toObject();
        // An unreadable id counts as 0, like a missing one.
        const qint64 id = received::integer(record.value(QStringLiteral("id"))).value_or(0);
        // The service may repeat a signal, for instance when the request carrying its
        // acknowledgement was lost, so ids already delivered are skipped. The id is noted and
        // acknowledged before the emit, so a poll started by a slot already carries it. The
        // maximum keeps the acknowledgement from moving back: after 7, a late 5 is delivered but
        // m_ack stays 7.
        if (m_delivered.contains(id))
            continue;
        m_delivered.insert(id);
        m_ack = std::max(m_ack, id);
        Q_EMIT signal(record);
    }
    if (m_delivered.size() > DELIVERED_MAX) {
        QList<qint64> ids = m_delivered.values();
        // Descending order puts the highest ids first, so the cut keeps those nearest to m_ack. At
        // 501 entries the lowest 301 go; trimming well below the limit avoids sorting again with
        // each new signal.
        std::sort(ids.begin(), ids.end(), std::greater<>());
        m_delivered = QSet<qint64>(ids.begin(), ids.begin() + DELIVERED_KEEP);
    }

    // An answer without the key counts as an empty list. In both branches contacts_changed() is
    // emitted only for a real difference from m_contacts.
    if (result.contains(QStringLiteral("contacts"))) {
        const QJsonArray contacts = result.value(QStringLiteral("contacts")).toArray();
        if (contacts != m_contacts) {
            m_contacts = contacts;
            Q_EMIT contacts_changed(m_contacts);
        }
    } else if (!m_contacts.isEmpty()) {
        m_contacts = QJsonArray();
        Q_EMIT contacts_changed(m_contacts);
    }

    // The end of a hurried period is noticed here, not by a timer of its own: the busy interval
    // lasts until the first successful answer at or after m_busy_until.
    if (received::now_s() >= m_busy_until)
        settle_interval();
    if (m_again) {
        m_again = false;
        // Goes through the event loop so that this answer is finished completely before the next
        // request begins.
        QTimer::singleShot(0, this, &Device::poll);
    }
}

// Rethrows the stored exception to sort it by type. Handlers are tried in order, so the general
// one has to stay last. Apart from an unknown device the timer keeps running, and the next tick is
// the retry.
void Device::on_poll_failed(std::exception_ptr error) {
    m_in_flight = false;
    try {
        std::rethrow_exception(error);
    } catch (const DeviceUnknown& e) {
        qCInfo(lcDevice).noquote() << QStringLiteral("poll: ") + e.text();
        qCWarning(lcDevice) << "Устройството не е познато на сървъра — нова регистрация";
        // The empty token makes poll() return early and the timer stops, so nothing is asked under
        // the forgotten identity. A successful registration sets a new token and starts the timer
        // again.
        m_api.set_device_token(QString());
        m_timer.stop();
        register_device();
    } catch (const Offline& e) {
        qCInfo(lcDevice).noquote() << QStringLiteral("poll: ") + e.text();
        // Told once per outage, not at each failed tick; the next successful poll clears the flag
        // and tells again.
        if (!m_offline) {
            m_offline = true;
            Q_EMIT changed();
        }
    } catch (const std::exception& e) {
        qCInfo(lcDevice).noquote() << QStringLiteral("poll: ") + QString::fromUtf8(e.what());
    }
}

// Picks the pace outside hurried periods. With the default timing that is 20 seconds while push is
// connected, 6 when the service offers none and 10 when it is offered but down. A device run
// without a push channel counts as offered and so gets the 10 seconds.
void Device::settle_interval() {
    // The flag is written on the network thread; a stale read delays a change by one poll.
    const bool offered = m_push ? m_push->offered() : true;
    if (m_push_connected)
        m_timer.setInterval(m_timing.poll_idle_ms);
    else if (!offered)
        m_timer.setInterval(m_timing.poll_no_rt_ms);
    else
        m_timer.setInterval(m_timing.poll_push_down_ms);
}

void Device::hurry(int seconds) {
    m_busy_until = static_cast<qint64>(received::now_s()) + seconds;
    m_timer.setInterval(m_timing.poll_busy_ms);
    poll();
}

// The service's answer, not the requested name, is merged into the info, so what it returned is
// what shows. on_done runs only after success and after changed(); a failure is reported through
// error() instead.
void Device::rename(const QString& name, std::function<void()> on_done) {
    Api* api = &m_api;
    QPointer<Device> self(this);
    workers::run_async([api, name] { return api->update_device(name, std::nullopt); },
                       [this, self, on_done](QJsonObject record) {
                           if (!self)
                               return;
                           for (auto it = record.begin(); it != record.end(); ++it)
                               m_info.insert(it.key(), it.value());
                           Q_EMIT changed();
                           if (on_done)
                               on_done();
                       },
                       [self](std::exception_ptr error) {
                           if (self)
                               Q_EMIT self->error(error_text(error));
                       });
}

// Keys missing from the record keep their present values, so a partial record is enough.
void Device::merge_info(const QJsonObject& record) {
    for (auto it = record.begin(); it != record.end(); ++it)
        m_info.insert(it.key(), it.value());
    Q_EMIT changed();
}

// The flag in the info changes only once the service has answered. A failure is just logged,
// without error() or changed(), so the previous value stays visible.
void Device::set_unattended_flag(bool on) {
    Api* api = &m_api;
    QPointer<Device> self(this);
    workers::run_async([api, on] { return api->update_device(std::nullopt, on); },
                       [this, self](QJsonObject record) {
                           if (!self)
                               return;
                           for (auto it = record.begin(); it != record.end(); ++it)
                               m_info.insert(it.key(), it.value());
                           Q_EMIT changed();
                       },
                       [](std::exception_ptr error) {
                           qCInfo(lcDevice).noquote()
                               << QStringLiteral("unattended flag: ") + error_text(error);
                       });
}
