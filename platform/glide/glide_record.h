// A call record for tests, exported next to the 120 interface names: while recording, every entry
// appends its name and a newline to a fixed buffer; a name that does not fit is dropped and
// counted.
#pragma once
#include "platform/glide/glide2.h"

GLIDE_API void mdGlideRecordStart(void);  // clears the record and starts recording
GLIDE_API void mdGlideRecordStop(void);
GLIDE_API const char* mdGlideRecordText(void);  // the names so far, one a line
GLIDE_API FxU32 mdGlideRecordDropped(void);

// Test switch: the fast paths (bit 0 fused spans, bit 1 decoded P_8 textures, bit 2 fused spans
// eight pixels a step, bit 3 with bit 2: that form in AVX-512 encodings, bit 4 with bits 2 and 3:
// sixteen pixels a step in 512-bit registers, bit 5 spans of one colour) on or off; every path draws
// the same pixels.
GLIDE_API void mdGlideFastPaths(FxU32 mask);
// The fast-path bits this processor can run (bit 2 only with AVX2, bits 3 and 4 only with AVX-512
// F, VL, BW and DQ).
GLIDE_API FxU32 mdGlideFastPathsUsable(void);
