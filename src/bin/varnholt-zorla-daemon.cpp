// varnholt-zorla-daemon: the background orchestrator, the memory index
// service and the owned-job supervisor modes in one executable.

#include "daemon/entry.hpp"

int main(int argc, char** argv) { return zorla::daemon::daemon_main(argc, argv); }
