#pragma once
// Hands a short text message to an SMTP relay (plain SMTP, no authentication: a relay on the
// same machine or network that delivers onwards).

#include <string>

namespace rv {

struct SmtpRelay {
    std::string host;
    int port = 25;
    std::string from;
};

// Throws std::runtime_error with the relay's answer when it does not take the message.
void smtp_send(const SmtpRelay& relay, const std::string& to, const std::string& subject,
               const std::string& text);

} // namespace rv
