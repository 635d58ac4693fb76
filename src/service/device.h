#pragma once
// This computer's identity on the rendezvous service and the program's heartbeat: registration,
// the code and token, and polling for sessions, signals and saved codes. Lives on the GUI thread;
// the HTTP calls run as background jobs.

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>

class Api;

// Intervals of the device; tests shorten them.
#include "service/push.h"

struct DeviceTiming {
    int poll_idle_ms = 20000;      // POLL_IDLE_MS: the push channel is connected
    int poll_no_rt_ms = 6000;      // POLL_NO_RT_MS: the service offers no push channel
    int poll_busy_ms = 1500;       // POLL_BUSY_MS: hurried
    int poll_push_down_ms = 10000; // push offered but not connected
    int register_retry_ms = 15000;
    int store_retry_ms = 10000; // the secret store was locked or silent: ask it again
    bool push = true;           // run the push channel
    PushTiming push_timing;
};

inline constexpr int POLL_IDLE_MS = 20000;
inline constexpr int POLL_NO_RT_MS = 6000;
inline constexpr int POLL_BUSY_MS = 1500;

class Device : public QObject {
    Q_OBJECT
public:
    Device(Api& api, QObject* parent = nullptr, DeviceTiming timing = {});
    ~Device() override;

    Api& api() const { return m_api; }
    const QString& code() const { return m_code; }
    const QJsonObject& info() const { return m_info; }
    const QJsonArray& contacts() const { return m_contacts; }
    bool offline() const { return m_offline; }
    // The code is known but its token is in a secret store that cannot answer now (locked, or
    // silent): the device waits for it, asking again every few seconds, instead of registering a
    // new code. `changed` tells when this begins and ends.
    bool waiting_for_store() const { return m_waiting_for_store; }
    qint64 busy_until() const { return m_busy_until; }
    const QString& machine() const { return m_machine; }
    // The device's display name: from the service, else the host name, else "Компютър".
    QString name() const;
    // The linked account's user object, or absent.
    std::optional<QJsonObject> user() const;
    int poll_interval_ms() const { return m_timer.interval(); }

    // Loads the stored identity (the token off the GUI thread) or registers, then polls.
    void start();
    // Registers anew (also after the service forgot the device).
    void register_device();
    // Polls now; requests while one is in flight collapse into one follow-up.
    void poll();
    // Polls now and then every POLL_BUSY_MS until `seconds` from now.
    void hurry(int seconds = 90);
    void rename(const QString& name, std::function<void()> on_done = {});
    void set_unattended_flag(bool on);
    // Merges a device record the service returned and tells of the change.
    void merge_info(const QJsonObject& record);
    // Forgets the saved codes without telling (the account has emptied its own list).
    void forget_contacts() { m_contacts = QJsonArray(); }
    // From the push channel: connected or not, and an application event.
    void on_push_state(bool connected);
    void on_push_event(const QString& name);

    // "XXXX-XXXX-XXXX-XXXX-XXXX-XXXX" from SHA-256 of "quorl:" + product + ":" + raw.
    static QString machine_id(const QString& product, const QString& raw);
    // The raw identifier of this machine (machine-id file, else a network adapter's address).
    static QString raw_machine_id();
    // The name used at registration: the host name, or "Компютър".
    static QString registration_name(const QString& host_name);

Q_SIGNALS:
    void ready();
    void changed();
    void session_update(const QJsonObject& session);
    void signal(const QJsonObject& signal);
    void contacts_changed(const QJsonArray& contacts);
    void sessions_seen(const QList<qint64>& ids);
    void error(const QString& text);

private:
    void on_poll_result(const QJsonObject& result);
    void on_poll_failed(std::exception_ptr error);
    void settle_interval();
    void load_token();
    void on_token(const QString& token);
    void on_token_unreadable(std::exception_ptr error);
    void _start_realtime();
    QString token_service() const;

    Api& m_api;
    DeviceTiming m_timing;
    QString m_code;
    QJsonObject m_info;
    QJsonArray m_contacts;
    bool m_offline = false;
    bool m_waiting_for_store = false;
    qint64 m_busy_until = 0;
    QString m_machine;

    bool m_in_flight = false;
    bool m_again = false;
    qint64 m_ack = 0;
    QSet<qint64> m_delivered;
    QTimer m_timer;
    bool m_push_connected = false;
    QPointer<PushChannel> m_push;
};
