// varnholt-zorla-analytics: the loopback service that answers the metrics
// snapshot of the state directory.

#include "analytics/entry.hpp"

int main(int argc, char** argv) { return zorla::analytics::analytics_main(argc, argv); }
