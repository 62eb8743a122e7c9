/*
 * Holds the shell's single callback record, all entries null until installed.
 */
#include "shell/services.h"

shell_services_record shell_services;

void shell_services_install(const shell_services_record& services) { shell_services = services; }
