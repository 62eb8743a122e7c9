/*
 * Keeps one global service record, which each install overwrites by assignment.
 */
#include "net/transport/services.h"

net_services_record net_services;

void net_services_install(const net_services_record& services) { net_services = services; }
