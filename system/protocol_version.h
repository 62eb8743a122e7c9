// The one protocol version of every wire (platform/protocol_version.h holds it).
#pragma once
#include "platform/protocol_version.h"
