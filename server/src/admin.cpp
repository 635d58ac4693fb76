/*
 * Turns the words left on the command line into one call on the service and prints its result on
 * standard output. A chain of comparisons picks the command by its first two words and its exact
 * word count; arguments follow from the third word on. Required options are tested before the
 * service is called, so a misuse changes nothing, and what the service throws passes through to
 * the caller.
 */
#include "admin.h"

#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>

namespace rv {

void run_admin(Service& service, const Options& options) {
    const auto& words = options.words;
    // `extra` counts the arguments after the command's own words: {"release", "publish"} with 3
    // matches exactly five words. Comparing the size first keeps words[i] in range here, and
    // words[2] to words[4] in the branches.
    auto is = [&](std::initializer_list<const char*> command, std::size_t extra) {
        if (words.size() != command.size() + extra)
            return false;
        std::size_t i = 0;
        for (const char* word : command)
            if (words[i++] != word)
                return false;
        return true;
    };
    if (is({"user", "add"}, 1)) {
        std::string password;
        // The password is the first line of standard input, so it does not appear among the
        // process's arguments. Without input it stays empty and goes to add_user like that.
        std::getline(std::cin, password);
        const auto user = service.add_user(words[2], options.name, password);
        std::cout << "user " << user.id << " added\n";
    } else if (is({"user", "2fa"}, 1)) {
        const auto [uri, codes] = service.enable_totp(words[2]);
        std::cout << uri << "\nrecovery codes (each works once):\n";
        for (const auto& code : codes)
            std::cout << "  " << code << "\n";
    } else if (is({"invite", "create"}, 0)) {
        if (options.staff.empty())
            usage_error("invite create needs --staff");
        const auto invite = service.create_invite(options.staff, options.org, options.message);
        std::cout << invite.token << "\n";
    } else if (is({"release", "publish"}, 3)) {
        if (options.signature.empty())
            usage_error("release publish needs --signature");
        const auto row = service.publish_release(words[2], words[3], words[4], options.signature,
                                                 options.file_name);
        std::cout << "release " << row.id << " " << row.product << " " << row.version << " "
                  << row.sha256 << " " << row.size << "\n";
    } else if (is({"device", "list"}, 0)) {
        // One clock reading serves the whole list. With online_s at 60 and now at 1000, a device
        // last seen at 940 is online and one at 939 offline; a closed device shows as closed
        // however recent its last poll.
        const auto now = static_cast<std::int64_t>(std::time(nullptr));
        for (const auto& d : service.list_devices())
            std::printf("%s  %-8s %-7s %-6s %s\n", d.code.c_str(),
                        d.kind.empty() ? "normal" : d.kind.c_str(),
                        d.closed
                            ? "closed"
                            : (d.last_seen >= now - options.config.online_s ? "online" : "offline"),
                        d.user_id ? "linked" : "-", d.name.c_str());
    } else {
        usage_error("unknown command");
    }
}

} // namespace rv
