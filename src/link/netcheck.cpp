/*
 * Judges whether a direct connection is possible by looking at the kinds of ICE candidates. For
 * the command, run_network_check() waits in an event loop while check_network() gathers on the
 * network thread; classify() turns the candidates into a verdict and describe() into text for the
 * user. For a session that never formed, blame_route() compares both session descriptions instead,
 * and describe_route() words the result. Both ways meet where this computer got no STUN reply,
 * which is told in the same sentence.
 */
#include "link/netcheck.h"

#include "app/aio.h"
#include "app/appenv.h"
#include "app/i18n.h"
#include "link/stack/ice.h"
#include "link/stack/sdp.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <cstdio>
#include <memory>
#include <optional>

namespace rtc {

// An offered relay counts as silent until a relay candidate turns up. One server-reflexive
// candidate is enough for Reflexive; without any, had_servers decides between NoStunReply and
// HostOnly. With host candidates alone and servers configured, the verdict is NoStunReply.
NetworkCheck classify(const QList<sdp::Candidate>& candidates, bool had_servers, bool had_relays) {
    NetworkCheck check;
    if (had_relays)
        check.relay = RelayReach::Silent;
    for (const sdp::Candidate& c : candidates) {
        if (c.type == QLatin1String("relay"))
            check.relay = RelayReach::Answers;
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

namespace {

QString describe_reach(const NetworkCheck& check) {
    switch (check.reach) {
    case Reach::Reflexive:
        // Only the first address is shown, even when several were found.
        return i18n::tr("Открит е публичният адрес {address}: директна връзка най-вероятно е "
                        "възможна.",
                        {{"address", check.reflexive.value(0)}});
    case Reach::NoStunReply:
        // The same judgement a failed session gives about this side.
        return describe_route(RouteBlame::Here);
    case Reach::HostOnly:
        break;
    }
    return i18n::tr("Известни са само локалните адреси на този компютър: директна връзка е "
                    "възможна само в същата мрежа.");
}

} // namespace

// The relay sentence is added to the one about reach and does not replace it; with no relay
// offered, the text about reach stands alone.
QString describe(const NetworkCheck& check) {
    const QString reach = describe_reach(check);
    switch (check.relay) {
    case RelayReach::NotOffered:
        break;
    case RelayReach::Answers:
        return reach + QLatin1Char(' ') +
               i18n::tr("Посредникът на услугата отговаря: без директен път връзката минава "
                        "през него.");
    case RelayReach::Silent:
        return reach + QLatin1Char(' ') +
               i18n::tr("Посредникът на услугата не отговаря: без директен път връзка няма да "
                        "има.");
    }
    return reach;
}

namespace {

// Whether the description lists a server-reflexive candidate; absent when it is no description.
std::optional<bool> has_reflexive(const QJsonObject& description) {
    // A missing "sdp" or one that is no string reads as empty text, which ends as "no description"
    // and not as "no candidate".
    const QString text = description.value(QStringLiteral("sdp")).toString();
    if (text.isEmpty())
        return std::nullopt;
    const std::optional<sdp::Description> parsed = sdp::parse(text);
    if (!parsed)
        return std::nullopt;
    for (const sdp::Candidate& c : parsed->candidates)
        if (c.type == QLatin1String("srflx"))
            return true;
    return false;
}

} // namespace

// One unreadable description makes the result Unknown, whatever the other says. If the local one
// lists a server-reflexive candidate and the remote one only host candidates, the result is There.
RouteBlame blame_route(const QJsonObject& local, const QJsonObject& remote) {
    const std::optional<bool> here = has_reflexive(local);
    const std::optional<bool> there = has_reflexive(remote);
    if (!here || !there)
        return RouteBlame::Unknown;
    if (*here && *there)
        return RouteBlame::Neither;
    if (!*here && !*there)
        return RouteBlame::Both;
    return *here ? RouteBlame::There : RouteBlame::Here;
}

QString describe_route(RouteBlame blame) {
    switch (blame) {
    case RouteBlame::Unknown:
        break;
    case RouteBlame::Neither:
        return i18n::tr("И двата компютъра знаят публичните си адреси, но мрежите им не "
                        "пропуснаха директна връзка. Опитайте от друга мрежа, например през "
                        "мобилния интернет на телефон.");
    case RouteBlame::Here:
        return i18n::tr("Няма отговор от STUN сървърите към този компютър: мрежата му вероятно "
                        "спира UDP. Опитайте от друга мрежа или разрешете изходящ UDP в "
                        "защитната стена.");
    case RouteBlame::There:
        return i18n::tr("Другият компютър не получи отговор от STUN сървърите: мрежата там "
                        "вероятно спира UDP. Помолете човека там да опита от друга мрежа или да "
                        "разреши изходящ UDP.");
    case RouteBlame::Both:
        return i18n::tr("Нито един от двата компютъра не получи отговор от STUN сървърите: и "
                        "двете мрежи вероятно спират UDP. Опитайте поне от едната страна от "
                        "друга мрежа.");
    }
    return {};
}

void check_network(const QStringList& stun_urls, const QList<RelayServer>& relays,
                   std::function<void(NetworkCheck)> done) {
    IceConfig config;
    config.stun_urls = stun_urls;
    config.relays = relays;
    // The callback shares this holder, so the transport outlives this function. The extra level of
    // pointer lets the later reset() free the transport even while the callback still holds the
    // holder.
    auto ice =
        std::make_shared<std::unique_ptr<IceTransport>>(std::make_unique<IceTransport>(config));
    (*ice)->gather(
        [ice, done = std::move(done), had = !stun_urls.isEmpty(), had_relays = !relays.isEmpty()] {
            // A copy of what the transport found, so the verdict stays valid after the transport
            // is gone.
            const NetworkCheck check = classify((*ice)->local_candidates(), had, had_relays);
            // The transport goes on the next pass of the loop, outside its own callback.
            aio::soon([ice] { ice->reset(); });
            done(check);
        });
}

// Blocks the caller in a loop of its own. The lambdas may refer to the locals because exec()
// returns only after the quit posted from the last of them.
int run_network_check(const QList<RelayServer>& relays) {
    QEventLoop loop;
    NetworkCheck result;
    const QStringList servers = appenv::STUN_SERVERS;
    aio::soon([&] {
        check_network(servers, relays, [&](NetworkCheck check) {
            result = std::move(check);
            // Queued, so the quit runs in the thread of the loop and is not lost if the result
            // comes before exec() starts. The result is stored before it is posted, so it is
            // complete when exec() returns.
            QMetaObject::invokeMethod(
                &loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
        });
    });
    loop.exec();
    std::printf("%s\n", qPrintable(describe(result)));
    // Only a public address counts as success: an answering relay without one still gives 1.
    return result.reach == Reach::Reflexive ? 0 : 1;
}

} // namespace rtc
