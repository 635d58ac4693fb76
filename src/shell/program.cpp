#include "shell/program.h"

#include "app/aio.h"
#include "app/appenv.h"
#include "app/logging.h"
#include "app/workers.h"
#include "service/account.h"
#include "service/api.h"

#include <QPointer>

namespace shell {

namespace {
constexpr int JOBS_STEP_MS = 20;
}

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
    m_sessions->end_all();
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
    // The links and the push socket are torn down on the network thread by work queued there
    // just now; a task queued after it runs once that is done.
    QPointer<Program> self(this);
    aio::call([] {},
              [self] {
                  if (QObject* target = self.data())
                      QMetaObject::invokeMethod(
                          target,
                          [self] {
                              if (self)
                                  self->_wait_jobs();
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
    if (m_started)
        aio::stop();
    if (std::function<void()> done = std::exchange(m_done, {}))
        done();
}

} // namespace shell
