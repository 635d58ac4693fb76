#include "shell/program.h"

#include "app/aio.h"
#include "app/appenv.h"
#include "app/logging.h"
#include "app/workers.h"
#include "service/account.h"
#include "service/api.h"

#include <QCoreApplication>
#include <QPointer>

namespace shell {

namespace {
constexpr int JOBS_STEP_MS = 20;
// A link goes in three steps on the network thread, each queued by the one before (the peer, its
// stack, the ICE agent); one pass more for the push socket's deferred delete.
constexpr int TEARDOWN_PASSES = 4;
} // namespace

Program::Program(ProgramOptions options, QObject* parent) : QObject(parent) {
    m_api = std::make_unique<Api>(appenv::base_url());
    m_device = std::make_unique<Device>(*m_api, nullptr, options.device);
    m_account = std::make_unique<Account>(*m_api, *m_device);
    m_sessions = std::make_unique<Sessions>(*m_api, *m_device, std::move(options.sessions));
    connect(m_device.get(), &Device::ready, this, &Program::ready);
    m_jobs.setInterval(JOBS_STEP_MS);
    connect(&m_jobs, &QTimer::timeout, this, &Program::_wait_jobs);
}

Program::~Program() {
    // Without quit(): the parts still go before the client they use.
    m_sessions.reset();
    m_account.reset();
    m_device.reset();
    if (workers::in_flight() > 0) {
        // A job still blocked in a call would use a freed client: keep it for the process's rest.
        qCWarning(lcMain).noquote()
            << QStringLiteral("Заявки към услугата още текат при изхода: %1")
                   .arg(workers::in_flight());
        (void)m_api.release();
    }
}

void Program::start() {
    if (m_started)
        return;
    m_started = true;
    aio::start();
    m_device->start();
    m_account->start();
}

void Program::quit(std::function<void()> done) {
    if (m_quitting)
        return;
    m_quitting = true;
    m_done = std::move(done);
    m_sessions->close();
    QTimer::singleShot(QUIT_GRACE_MS, this, &Program::_release);
}

void Program::_release() {
    Q_EMIT releasing();
    m_sessions.reset();
    m_account.reset();
    m_device.reset();
    if (!m_started) {
        _wait_jobs();
        return;
    }
    _drain(TEARDOWN_PASSES);
}

void Program::_drain(int passes) {
    if (passes <= 0) {
        _wait_jobs();
        return;
    }
    // A no-op task runs after the work queued before it; back on the GUI thread, the next one
    // goes after whatever that work queued in turn.
    QPointer<Program> self(this);
    aio::call([] {},
              [self, passes] {
                  QMetaObject::invokeMethod(
                      qApp,
                      [self, passes] {
                          if (self)
                              self->_drain(passes - 1);
                      },
                      Qt::QueuedConnection);
              });
}

void Program::_wait_jobs() {
    if (workers::in_flight() > 0 && m_jobs_waited_ms < JOBS_WAIT_MS) {
        if (!m_jobs.isActive())
            m_jobs.start();
        m_jobs_waited_ms += JOBS_STEP_MS;
        return;
    }
    m_jobs.stop();
    _stopped();
}

void Program::_stopped() {
    m_stopped = true;
    if (m_started)
        aio::stop();
    if (std::function<void()> done = std::exchange(m_done, {}))
        done();
}

void answer(HostSession* session, bool accepted, const std::optional<QString>& choice, int left) {
    if (!session || session->has_ended())
        return;
    if (accepted && choice)
        session->approve(*choice == QLatin1String("control"));
    else
        session->reject(left >= 0 ? QStringLiteral("rejected") : QStringLiteral("timeout"));
}

} // namespace shell
