/*
 * Passes the command line and support::run to startup::main.
 */
#include "shell/startup.h"
#include "support/support_app.h"

int main(int argc, char** argv) {
    return startup::main(argc, argv, support::run);
}
