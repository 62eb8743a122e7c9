// The result of a finished lobby or direct-UDP game, reported to the online service through the
// bound score client (vx_api): the player count, the level, and every player's rank, score and
// kills.
#pragma once

// Called once when the scoreboard of a finished network game is first shown. Does nothing in a
// DirectPlay game, in a team game or without players; a client that does not start gets no
// further call.
void online_score_report();
