// Closing handles the way a host must: the library answers "busy" while an
// operation on the object is still winding down on one of its threads (the
// caller of that operation may not have let go of the object yet), so a
// close that meets "busy" is tried again for a while.
#pragma once

#include <cstdint>

#include "host/lyt_host.h"

namespace LytTools {

// Close and Closedir, retrying LYTFS_ERR_BUSY for up to about ten seconds;
// any other status is returned at once.
uint32_t CloseFile(LytHost::Session& session, uint64_t fh);
uint32_t CloseDir(LytHost::Session& session, uint64_t dh);

}  // namespace LytTools
