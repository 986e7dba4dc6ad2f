// metrics_families: prints what the daemon's metrics endpoint serves before any event, so that
// the dashboard check reads the metric names from the metrics module itself.

#include <cstdio>

#include "metrics/metrics.h"

int main() {
  tarvi::metrics::Metrics m;
  fputs(m.Text().c_str(), stdout);
  return 0;
}
