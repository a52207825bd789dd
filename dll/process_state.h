// The library's one process-wide state, as the export files reach it. Created when
// the library is loaded into a process and destroyed when it is unloaded
// (dll/exports.cpp).
#pragma once

#include "dll/library.h"

namespace vexa::dll {

// The process's library core; null when the library could not be set up (the
// system mutex could not be opened) or is being unloaded. The exports then answer
// QOR_ERR_RESOURCE.
Library* processLibrary();

}  // namespace vexa::dll
