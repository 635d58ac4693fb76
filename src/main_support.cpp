// vurn-support, the separately shipped quick-support build: the same program, which starts in
// quick-support mode by passing "--support" itself.

#include "shell/startup.h"
#include "support/support_app.h"

#include <vector>

int main(int argc, char** argv) {
    static char flag[] = "--support";
    std::vector<char*> args(argv, argv + argc);
    args.push_back(flag);
    int count = static_cast<int>(args.size());
    args.push_back(nullptr); // argv ends in a null pointer
    return startup::main(count, args.data(), support::run);
}
