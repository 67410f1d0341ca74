/*
 * Hands the command line to run_cli and returns its result as the exit status.
 */
#include "cli.h"

int main(int argc, char** argv) {
    return korvo_standin::run_cli(argc, argv);
}
