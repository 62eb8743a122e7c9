// The multiplayer transport's entries for the rest of the game: the wire vocabulary, reliable
// messages and the connection-loss counter, the record queue and the chat line.
#pragma once

#include "net/transport/records.h"
#include "net/transport/reliable.h"
#include "net/transport/wire.h"
