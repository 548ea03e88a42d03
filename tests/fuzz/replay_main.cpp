// Replays a fuzz corpus through LLVMFuzzerTestOneInput when libFuzzer is not linked.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// Each fuzzer that is linked with this main supplies this function.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static void runFile(const std::filesystem::path& p, size_t& count) {
    std::ifstream in(p, std::ios::binary);
    // A file that cannot be opened reads as an empty input, which is still run and counted.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    ++count;
}

int main(int argc, char** argv) {
    size_t count = 0;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path p(argv[i]);
        // Only the directory's own regular files are replayed, not those in its subdirectories.
        if (std::filesystem::is_directory(p)) {
            for (const auto& e : std::filesystem::directory_iterator(p))
                if (e.is_regular_file()) runFile(e.path(), count);
        } else {
            runFile(p, count);
        }
    }
    std::printf("replayed %zu inputs\n", count);
    // Exits 1 when no input was replayed, as with no arguments or only empty directories.
    return count > 0 ? 0 : 1;
}
