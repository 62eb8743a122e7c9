// Loading pictures.
#pragma once

// The loading picture shown last (-1: none yet).
extern int loading_picture_shown;
// The loading pictures may be shown (set once video output is open).
extern bool loading_pictures_on;

// Shows loading picture 0-2 ("VelmoraTM.565", "CorvaneTM.565", "MurkDepthTM.565"); does
// nothing while the pictures are off or when the index is the one shown. Returns 0.
int loading_picture(int index);
