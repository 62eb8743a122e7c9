// libOrvexlib.so: the library's code comes from md_scriptlib, linked whole; the export list is
// orvexlib.map.
#include "scriptlib/cfs.h"
