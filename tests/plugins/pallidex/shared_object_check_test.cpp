// pallidex_run's look at a plug-in file before dlopen maps it: damaged copies of the built plug-in.
#include <elf.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/pallidex/SharedObjectCheck.hpp"

namespace {

#if UINTPTR_MAX > 0xffffffffu
using Ehdr = Elf64_Ehdr;
using Phdr = Elf64_Phdr;
#else
using Ehdr = Elf32_Ehdr;
using Phdr = Elf32_Phdr;
#endif

using Bytes = std::vector<unsigned char>;

Bytes plugin() {
    std::ifstream in(PALLIDEX_PATH, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Ehdr header(const Bytes& b) {
    Ehdr h;
    std::memcpy(&h, b.data(), sizeof h);
    return h;
}

void setHeader(Bytes& b, const std::function<void(Ehdr&)>& change) {
    Ehdr h = header(b);
    change(h);
    std::memcpy(b.data(), &h, sizeof h);
}

TEST(SharedObjectCheck, NamesWhatIsWrongWithADamagedPlugin) {
    const Bytes whole = plugin();
    ASSERT_GT(whole.size(), sizeof(Ehdr));
    ASSERT_EQ(pallidex_run::checkSharedObject(whole.data(), whole.size()), "");
    const Ehdr h = header(whole);
    // The section headers come after every segment's bytes.
    ASSERT_GT(h.e_shoff, whole.size() / 2);
    const uint64_t size = whole.size();
    const uint16_t otherMachine = h.e_machine == EM_AARCH64 ? EM_X86_64 : EM_AARCH64;
    const struct {
        const char* what;
        std::function<void(Bytes&)> damage;
        const char* message; // empty: accepted
    } cases[] = {
        {"bytes after its end", [](Bytes& b) { b.resize(b.size() + 4096, 0); }, ""},
        {"cut to a sixth", [](Bytes& b) { b.resize(b.size() / 6); }, "cut short: segment "},
        {"cut inside its section headers", [&](Bytes& b) { b.resize(h.e_shoff + 1); }, "section headers (bytes "},
        {"cut inside its ELF header", [](Bytes& b) { b.resize(sizeof(Ehdr) - 1); }, "the ELF header needs"},
        {"empty", [](Bytes& b) { b.clear(); }, "not an ELF file"},
        {"no ELF magic", [](Bytes& b) { b[1] = 'X'; }, "not an ELF file"},
        {"the other word size", [](Bytes& b) { b[EI_CLASS] = b[EI_CLASS] == ELFCLASS64 ? ELFCLASS32 : ELFCLASS64; },
         "-bit ELF file; this machine loads "},
        {"the other byte order", [](Bytes& b) { b[EI_DATA] = ELFDATA2MSB; },
         "a big-endian ELF file; this machine loads little-endian ones"},
        {"another machine", [&](Bytes& b) { setHeader(b, [&](Ehdr& e) { e.e_machine = otherMachine; }); },
         "an ELF file for "},
        {"an executable", [](Bytes& b) { setHeader(b, [](Ehdr& e) { e.e_type = ET_EXEC; }); },
         "an ELF executable, not a shared object"},
        {"an object file", [](Bytes& b) { setHeader(b, [](Ehdr& e) { e.e_type = ET_REL; }); }, "an ELF object file"},
        {"no program headers", [](Bytes& b) { setHeader(b, [](Ehdr& e) { e.e_phnum = 0; }); },
         "without program headers"},
        {"program headers of another size", [](Bytes& b) { setHeader(b, [](Ehdr& e) { e.e_phentsize += 8; }); },
         "program headers of "},
        {"program headers past the end",
         [&](Bytes& b) { setHeader(b, [&](Ehdr& e) { e.e_phoff = static_cast<decltype(e.e_phoff)>(size - 8); }); },
         "program headers (bytes "},
        {"a segment whose range wraps around",
         [&](Bytes& b) {
             Phdr p;
             std::memcpy(&p, b.data() + h.e_phoff, sizeof p);
             p.p_offset = static_cast<decltype(p.p_offset)>(-16);
             p.p_filesz = 32;
             std::memcpy(b.data() + h.e_phoff, &p, sizeof p);
         },
         "cut short: segment 0 "},
        {"section headers past the end",
         [&](Bytes& b) { setHeader(b, [&](Ehdr& e) { e.e_shoff = static_cast<decltype(e.e_shoff)>(size); }); },
         "section headers (bytes "},
        {"a section count in a section 0 past the end",
         [&](Bytes& b) {
             setHeader(b, [&](Ehdr& e) {
                 e.e_shnum = 0;
                 e.e_shoff = static_cast<decltype(e.e_shoff)>(size - 8);
             });
         },
         "section header 0 (bytes "},
    };
    for (const auto& c : cases) {
        Bytes b = whole;
        c.damage(b);
        const std::string why = pallidex_run::checkSharedObject(b.data(), b.size());
        if (c.message[0] == '\0')
            EXPECT_EQ(why, "") << c.what;
        else
            EXPECT_NE(why.find(c.message), std::string::npos) << c.what << ": " << why;
    }
}

TEST(SharedObjectCheck, FilesThatAreNoPluginAreRefused) {
    EXPECT_EQ(pallidex_run::checkSharedObjectFile(PALLIDEX_PATH), "");
    EXPECT_EQ(pallidex_run::checkSharedObjectFile("/nonexistent/libpallidex.so"), "No such file or directory");
    EXPECT_EQ(pallidex_run::checkSharedObjectFile("/"), "not a regular file");
    const std::string cut = ::testing::TempDir() + "pallidex_cut.so";
    const Bytes whole = plugin();
    std::ofstream(cut, std::ios::binary).write(reinterpret_cast<const char*>(whole.data()), 100000);
    const std::string why = pallidex_run::checkSharedObjectFile(cut);
    EXPECT_NE(why.find("runs past the end of the file's 100000 bytes"), std::string::npos) << why;
    std::remove(cut.c_str());
}

} // namespace
