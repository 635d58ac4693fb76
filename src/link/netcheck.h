#pragma once
// The "--check-network" diagnosis: gathers candidates against the STUN servers and tells the
// user in plain words whether a direct connection is likely.

#include "link/stack/ice.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

namespace rtc {

namespace sdp {
struct Candidate;
}

enum class Reach {
    NoStunReply, // servers were asked, none told us our public address
    HostOnly,    // no server to ask: only this computer's own addresses are known
    Reflexive,   // a server told us our public address
};

// Whether the service's relay answered, when it offers one.
enum class RelayReach { NotOffered, Answers, Silent };

struct NetworkCheck {
    Reach reach = Reach::HostOnly;
    RelayReach relay = RelayReach::NotOffered;
    QStringList host;      // "address:port" of the host candidates
    QStringList reflexive; // "address:port" of the server-reflexive candidates
};

// The verdict from the gathered candidates, whether any STUN server was configured and whether
// relays were.
NetworkCheck classify(const QList<sdp::Candidate>& candidates, bool had_servers,
                      bool had_relays = false);
// The user's text for a verdict (through tr); a second sentence about the relay when one was
// offered.
QString describe(const NetworkCheck& check);
// Network thread: gathers with `stun_urls` (tried in turn) and `relays`, and calls `done` there.
void check_network(const QStringList& stun_urls, const QList<RelayServer>& relays,
                   std::function<void(NetworkCheck)> done);

// After a connection that never formed: which side learned no public address from the STUN
// servers, read from the candidates of this side's and the other side's session description.
enum class RouteBlame {
    Unknown, // a description is missing or unreadable
    Neither, // both knew their public address: the networks still let no direct path through
    Here,    // this computer had only its own addresses
    There,   // the other computer had only its own addresses
    Both,
};
RouteBlame blame_route(const QJsonObject& local, const QJsonObject& remote);
// What the user can try, in plain words (through tr); empty for Unknown.
QString describe_route(RouteBlame blame);

// The whole command: runs the check on the network thread (with `relays`, the service's, when
// known), prints the text, returns the exit code (0 with a public address, 1 otherwise). Needs a
// running Qt application object.
int run_network_check(const QList<RelayServer>& relays = {});

} // namespace rtc
