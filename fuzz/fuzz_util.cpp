#include "fuzz_util.h"

#include <cstdlib>
#include <string>

namespace quorrin::fuzz {

std::string make_temp_dir(const char* tag)
{
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/quorrin-fuzz-" + tag + "-XXXXXX";
    if (!::mkdtemp(templ.data()))
        fail("cannot create a temporary folder");
    return templ;
}

} // namespace quorrin::fuzz
