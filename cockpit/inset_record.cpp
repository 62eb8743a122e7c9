// What the secondary views' entries were last called with, for the console page's tests.
#include "cockpit/console.h"

inset_call inset_last_call;
