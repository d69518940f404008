#include "fuzz_util.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace quorrin::fuzz {

std::string make_temp_dir(const char* tag)
{
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/quorrin-fuzz-" + tag + "-XXXXXX";
    if (!::mkdtemp(templ.data()))
        fail("cannot create a temporary folder");
    return templ;
}

void add_default_flags(int* argc, char*** argv, std::initializer_list<const char*> flags)
{
    // Flags given on the command line come later and so win.
    static std::vector<char*> args;
    args.clear();
    args.push_back((*argv)[0]);
    for (const char* f : flags)
        args.push_back(const_cast<char*>(f));
    for (int i = 1; i < *argc; ++i)
        args.push_back((*argv)[i]);
    args.push_back(nullptr);
    *argc = int(args.size()) - 1;
    *argv = args.data();
}

} // namespace quorrin::fuzz
