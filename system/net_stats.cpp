/*
 * The single counter set, zero at program start through static storage.
 */
#include "system/net_stats.h"

net_stats_record net_stats;
