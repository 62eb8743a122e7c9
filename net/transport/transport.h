// The multiplayer transport's entries for the rest of the game: the wire vocabulary, reliable
// messages and the connection-loss counter, the record queue and the chat line, the host's tick
// and the client's send tick and message handling, the online score report.
#pragma once

#include "net/transport/client.h"
#include "net/transport/records.h"
#include "net/transport/reliable.h"
#include "net/transport/score_report.h"
#include "net/transport/server.h"
#include "net/transport/wire.h"
