// The command every start-up, shutdown and per-frame entry of a subsystem takes.
#pragma once

constexpr int CMD_FRAME = 0;  // this frame's work
constexpr int CMD_START = 1;
constexpr int CMD_STOP = 2;
