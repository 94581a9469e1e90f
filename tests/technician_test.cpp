// The technician's commands run as processes against kavro-sim: ports,
// scan and watch.
#include "process_fixture.h"
