#include "link/netcheck.h"

#include "app/aio.h"
#include "app/appenv.h"
#include "app/i18n.h"
#include "link/stack/ice.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <cstdio>
#include <memory>

namespace rtc {

NetworkCheck classify(const QList<sdp::Candidate>& candidates, bool had_servers) {
    NetworkCheck check;
    for (const sdp::Candidate& c : candidates) {
        const QString where = c.address + QLatin1Char(':') + QString::number(c.port);
        if (c.type == QLatin1String("srflx"))
            check.reflexive << where;
        else if (c.type == QLatin1String("host"))
            check.host << where;
    }
    if (!check.reflexive.isEmpty())
        check.reach = Reach::Reflexive;
    else
        check.reach = had_servers ? Reach::NoStunReply : Reach::HostOnly;
    return check;
}

QString describe(const NetworkCheck& check) {
    switch (check.reach) {
    case Reach::Reflexive:
        return i18n::tr("Открит е публичният адрес {address}: директна връзка най-вероятно е "
                        "възможна.",
                        {{"address", check.reflexive.value(0)}});
    case Reach::NoStunReply:
        return i18n::tr("Няма отговор от STUN сървърите: мрежата вероятно спира UDP и директна "
                        "връзка едва ли ще се получи.");
    case Reach::HostOnly:
        break;
    }
    return i18n::tr("Известни са само локалните адреси на този компютър: директна връзка е "
                    "възможна само в същата мрежа.");
}

void check_network(const QStringList& stun_urls, std::function<void(NetworkCheck)> done) {
    IceConfig config;
    config.stun_urls = stun_urls;
    auto ice =
        std::make_shared<std::unique_ptr<IceTransport>>(std::make_unique<IceTransport>(config));
    (*ice)->gather([ice, done = std::move(done), had = !stun_urls.isEmpty()] {
        const NetworkCheck check = classify((*ice)->local_candidates(), had);
        // The transport goes on the next pass of the loop, outside its own callback.
        aio::soon([ice] { ice->reset(); });
        done(check);
    });
}

int run_network_check() {
    QEventLoop loop;
    NetworkCheck result;
    const QStringList servers = appenv::STUN_SERVERS;
    aio::soon([&] {
        check_network(servers, [&](NetworkCheck check) {
            result = std::move(check);
            QMetaObject::invokeMethod(
                &loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
        });
    });
    loop.exec();
    std::printf("%s\n", qPrintable(describe(result)));
    return result.reach == Reach::Reflexive ? 0 : 1;
}

} // namespace rtc
