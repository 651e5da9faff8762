// The date texts these tests expect are UTC ones. The helper takes its zone once, at the
// first date it writes, so the zone is set before any test runs.
#include <cstdlib>

namespace {
const int utc = setenv("TZ", "UTC", 1);
}
