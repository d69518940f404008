#pragma once

namespace quorrin::platform {

// Names the calling thread for debuggers and process viewers (at most 15
// characters are kept on Linux). Does nothing where the platform cannot.
void name_this_thread(const char* name);

} // namespace quorrin::platform
