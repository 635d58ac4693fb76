/*
 * Keeps the registry of sessions by id, creates them and files them in the history when they end.
 * Outgoing sessions come from dial(), incoming ones from a pending record reported by the device.
 * Both pass through _track(), which leads their end to _done(). Later records, id lists and
 * signals from the device are routed to the session with the matching id. An ended session stays
 * registered for retention_ms, so the loops here test has_ended() before acting.
 */
#include "session/session.h"
#include "session/session_internal.h"

#include "app/i18n.h"
#include "app/received.h"
#include "app/workers.h"
#include "service/api.h"
#include "service/device.h"

#include <cmath>

using namespace session_detail;

Sessions::Sessions(Api& api, Device& device, SessionOptions options, QObject* parent)
    : QObject(parent), m_api(api), m_device(device), m_options(std::move(options)) {
    connect(&device, &Device::session_update, this, &Sessions::_update);
    connect(&device, &Device::sessions_seen, this, &Sessions::_seen);
    connect(&device, &Device::signal, this, &Sessions::_signal);
}

Sessions::~Sessions() {
    // Sessions are children and are deleted after this body: none of them may reach the registry
    // while it is half gone.
    for (auto& [id, session] : m_by_id)
        if (session)
            disconnect(session, nullptr, this, nullptr);
}

// One set for the whole process, not one per registry. _update() adds an id as it refuses a call,
// so the next pending record with the same id is not refused a second time.
QSet<qint64>& Sessions::RECENT_REJECTED() {
    static QSet<qint64> ids;
    return ids;
}

// One dial runs at a time, and a second call fails at once through on_error. on_error may be
// empty, so it is tested before each use.
void Sessions::dial(const QString& code, const QString& password,
                    std::function<void(const ApiError&)> on_error) {
    if (m_dialing) {
        if (on_error)
            on_error(ApiError(i18n::tr("Вече набира.")));
        return;
    }
    m_dialing = true;
    Api* api = &m_api;
    // The reply may arrive after this object is gone, so the callbacks test self first. The worker
    // holds only the Api pointer, and the Api must outlive the request.
    QPointer<Sessions> self(this);
    workers::run_async(
        [api, code] { return api->dial(code); },
        [self, password, on_error](QJsonObject record) {
            if (!self)
                return;
            self->m_dialing = false;
            if (self->m_closed) {
                // The program is ending: the session the service made is ended there at once.
                if (const qint64 id = record.value(QStringLiteral("id")).toInteger(); id > 0) {
                    Api* late = &self->m_api;
                    workers::run_async(
                        [late, id] { return late->end(id, QStringLiteral("closed")); }, {},
                        [](std::exception_ptr) {});
                }
                return;
            }
            // toInteger() gives 0 for a missing or non-numeric id, so such a record is caught
            // before a session is built on it.
            if (record.value(QStringLiteral("id")).toInteger() <= 0) {
                qCWarning(lcSession) << "dial: отговор без сесия";
                if (on_error)
                    on_error(ApiError(i18n::tr("Сървърът не върна сесия."), 0, record));
                return;
            }
            auto* session = new ViewerSession(self->m_api, self->m_device, record, password,
                                              self->m_options, self.data());
            // The order matters: tracked first, so that an end caused by a listener still reaches
            // _done(); announced next, so that listeners are connected before start() emits
            // anything.
            self->_track(session);
            Q_EMIT self->outgoing(session);
            session->start();
        },
        [self, on_error](std::exception_ptr error) {
            if (!self)
                return;
            self->m_dialing = false;
            if (!on_error)
                return;
            // Rethrown to recover the type: an ApiError is passed on with its details, anything
            // else is wrapped as plain text.
            try {
                std::rethrow_exception(error);
            } catch (const ApiError& e) {
                on_error(e);
            } catch (...) {
                on_error(ApiError(error_text(error)));
            }
        });
}

void Sessions::_track(SessionBase* session) {
    m_by_id[session->id()] = session;
    connect(session, &SessionBase::ended, this,
            [this, session](const QString& reason) { _done(session, reason); });
}

void Sessions::_done(SessionBase* session, const QString& reason) {
    const double at = received::now_s();
    // started_at() is 0 for a session that never became active, which gives 0 seconds. Otherwise
    // the whole seconds count: 1000.6 to 1063.2 is 62. A clock set back would give a negative
    // number, which is raised to 0 below.
    const double started = session->started_at();
    const qint64 seconds = started > 0 ? static_cast<qint64>(std::floor(at - started)) : 0;
    m_history.prepend(QJsonObject{{QStringLiteral("id"), session->id()},
                                  {QStringLiteral("role"), session->role()},
                                  {QStringLiteral("peer"), session->peer_info()},
                                  {QStringLiteral("reason"), reason},
                                  {QStringLiteral("at"), at},
                                  {QStringLiteral("seconds"), std::max<qint64>(0, seconds)}});
    while (m_history.size() > HISTORY_MAX)
        m_history.removeLast();
    Q_EMIT finished(session, reason);
    const qint64 id = session->id();
    QPointer<SessionBase> ptr(session);
    // Until this fires the ended session can still be found by id. The entry is erased only if it
    // still points to this session, since another may have taken the id. Two null pointers also
    // compare equal, so the entry of a session deleted earlier goes too.
    QTimer::singleShot(m_options.timing.retention_ms, this, [this, id, ptr] {
        const auto it = m_by_id.find(id);
        if (it != m_by_id.end() && it->second == ptr)
            m_by_id.erase(it);
        if (ptr)
            ptr->deleteLater();
    });
}

void Sessions::_update(const QJsonObject& record) {
    const qint64 id = record.value(QStringLiteral("id")).toInteger();
    // A known id goes to its session, even one that has ended but is still retained. Only an id
    // without a live object can lead to a new host session below.
    if (const auto it = m_by_id.find(id); it != m_by_id.end() && it->second) {
        it->second->on_server_update(record);
        return;
    }
    if (RECENT_REJECTED().contains(id) || id <= 0)
        return;
    if (record.value(QStringLiteral("role")).toString() != QLatin1String("host") ||
        record.value(QStringLiteral("status")).toString() != QLatin1String("pending"))
        return;
    if (active_host() || m_closed) {
        // Busy with another viewer, or the program is ending: refused at once, not left waiting.
        RECENT_REJECTED().insert(id);
        Api* api = &m_api;
        const QString reason = m_closed ? QStringLiteral("closed") : QStringLiteral("busy");
        workers::run_async(
            [api, id, reason] {
                return api->signal(id, QStringLiteral("reject"),
                                   QJsonObject{{QStringLiteral("reason"), reason}});
            },
            {}, [](std::exception_ptr) {});
        return;
    }
    auto* session = new HostSession(m_api, m_device, record, m_options, this);
    _track(session);
    // Announced before start(), so that listeners are in place for whatever the session emits
    // first.
    Q_EMIT incoming(session);
    session->start();
}

// Tells running sessions that the server no longer lists them: with 7 and 9 running and only 9 in
// the list, 7 is told. A session still in New is passed over, as it has not started yet.
void Sessions::_seen(const QList<qint64>& ids) {
    const QSet<qint64> listed(ids.begin(), ids.end());
    for (SessionBase* session : sessions()) {
        if (session->has_ended() || session->state() == SessionState::New ||
            session->state() == SessionState::Ended || listed.contains(session->id()))
            continue;
        session->gone_from_server();
    }
}

void Sessions::_signal(const QJsonObject& record) {
    // A missing id reads as 0, which finds nothing, since neither dial() nor _update() builds a
    // session with an id below 1.
    SessionBase* session = find(record.value(QStringLiteral("session_id")).toInteger(0));
    if (session && !session->has_ended())
        session->on_signal(record);
}

SessionBase* Sessions::find(qint64 id) const {
    const auto it = m_by_id.find(id);
    return it == m_by_id.end() ? nullptr : it->second.data();
}

// Returns a copy without dead entries, so callers may end sessions in a loop without touching the
// map they came from.
QList<SessionBase*> Sessions::sessions() const {
    QList<SessionBase*> out;
    for (const auto& [id, session] : m_by_id)
        if (session)
            out.append(session.data());
    return out;
}

// Counts host sessions from creation until they end, so one still waiting for approval already
// makes further callers busy. Outgoing sessions do not count.
HostSession* Sessions::active_host() const {
    for (SessionBase* session : sessions())
        if (auto* host = qobject_cast<HostSession*>(session); host && !host->has_ended())
            return host;
    return nullptr;
}

// Unlike active_host(), this covers both roles but only sessions in Active.
bool Sessions::busy() const {
    for (SessionBase* session : sessions())
        if (!session->has_ended() && session->state() == SessionState::Active)
            return true;
    return false;
}

void Sessions::end_all() {
    for (SessionBase* session : sessions())
        if (!session->has_ended())
            session->end(QStringLiteral("closed"));
}

void Sessions::close() {
    // Set before the sessions end: a call arriving meanwhile is refused as "closed", and a dial
    // reply that comes later is ended at the service.
    m_closed = true;
    end_all();
}
