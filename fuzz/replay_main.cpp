// Runs a fuzz target's reader over saved inputs without libFuzzer, so that
// every build (another compiler, another platform) checks the seed corpus
// the same way the fuzz target does:
//   corpus_<name> DIR_OR_FILE...
// Options starting with '-' (libFuzzer's) are passed to the target's
// initialisation and otherwise ignored. No input at all is a failure, so a
// missing corpus never passes unnoticed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
#ifdef QUORRIN_FUZZ_HAS_INITIALIZE
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
#endif

namespace {

std::vector<std::filesystem::path> inputs_of(const std::filesystem::path& arg)
{
    std::vector<std::filesystem::path> out;
    if (std::filesystem::is_directory(arg)) {
        for (const auto& entry : std::filesystem::directory_iterator(arg))
            if (entry.is_regular_file())
                out.push_back(entry.path());
        std::sort(out.begin(), out.end());
    } else {
        out.push_back(arg);
    }
    return out;
}

} // namespace

int main(int argc, char** argv)
{
#ifdef QUORRIN_FUZZ_HAS_INITIALIZE
    LLVMFuzzerInitialize(&argc, &argv);
#endif
    std::size_t count = 0;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-')
            continue;
        for (const std::filesystem::path& path : inputs_of(argv[i])) {
            std::ifstream file(path, std::ios::binary);
            if (!file) {
                std::fprintf(stderr, "cannot read %s\n", path.string().c_str());
                return 1;
            }
            const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            std::fprintf(stderr, "input %s (%zu bytes)\n", path.filename().string().c_str(), bytes.size());
            LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
            ++count;
        }
    }
    if (count == 0) {
        std::fprintf(stderr, "no input given\n");
        return 1;
    }
    std::fprintf(stderr, "%zu inputs, no finding\n", count);
    std::fflush(stderr);
    // Workers of the targets may still be winding down: leave without
    // running static destructors under them, as libFuzzer does.
    std::_Exit(0);
}
