/*
 * Reads and resets the process's peak resident size through procfs.
 */
#include "support/memory_support.h"

#include <fstream>
#include <string>

namespace quorrin::test {

long peak_rss_kib()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmHWM:") {
            long kib = -1;
            status >> kib;
            return kib;
        }
        status.ignore(1 << 20, '\n');
    }
    return -1;
}

bool reset_peak_rss()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    // Flushed here so that a write the kernel refuses shows in the stream's state before that is
    // returned.
    clear.flush();
    return bool(clear);
}

} // namespace quorrin::test
