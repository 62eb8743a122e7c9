// A call record for tests, exported next to the 120 interface names: while recording, every entry
// appends its name and a newline to a fixed buffer; a name that does not fit is dropped and
// counted.
#pragma once
#include "platform/glide/glide2.h"

GLIDE_API void mdGlideRecordStart(void);  // clears the record and starts recording
GLIDE_API void mdGlideRecordStop(void);
GLIDE_API const char* mdGlideRecordText(void);  // the names so far, one a line
GLIDE_API FxU32 mdGlideRecordDropped(void);
