// pallidex_run's look at a plug-in file before dlopen maps it: damaged copies of the built plug-in.
#include <elf.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/pallidex/SharedObjectCheck.hpp"

namespace {

#if UINTPTR_MAX > 0xffffffffu
using Ehdr = Elf64_Ehdr;
using Phdr = Elf64_Phdr;
using Dyn = Elf64_Dyn;
#else
using Ehdr = Elf32_Ehdr;
using Phdr = Elf32_Phdr;
using Dyn = Elf32_Dyn;
#endif

using Bytes = std::vector<unsigned char>;

// Reads the built plug-in whole; if the file cannot be opened the stream yields nothing and the
// result is empty, which the size assertion in the first test then catches.
Bytes plugin() {
    std::ifstream in(PALLIDEX_PATH, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Copies the ELF header out with memcpy rather than casting the buffer, so alignment does not
// matter; the caller must hold at least sizeof(Ehdr) bytes.
Ehdr header(const Bytes& b) {
    Ehdr h;
    std::memcpy(&h, b.data(), sizeof h);
    return h;
}

// Read, change, write back: a damage can alter one header field while every other field keeps its
// original bytes.
void setHeader(Bytes& b, const std::function<void(Ehdr&)>& change) {
    Ehdr h = header(b);
    change(h);
    std::memcpy(b.data(), &h, sizeof h);
}

// Each case below starts from a fresh copy of the sound plug-in, applies exactly one damage and
// looks for its message as a substring of the checker's answer, so only the part of the message
// the damage decides is pinned.
TEST(SharedObjectCheck, NamesWhatIsWrongWithADamagedPlugin) {
    const Bytes whole = plugin();
    ASSERT_GT(whole.size(), sizeof(Ehdr));
    // The untouched plug-in must pass, so every message below comes from the damage alone.
    ASSERT_EQ(pallidex_run::checkSharedObject(whole.data(), whole.size()), "");
    const Ehdr h = header(whole);
    // The section headers come after every segment's bytes.
    ASSERT_GT(h.e_shoff, whole.size() / 2);
    // The file size as a 64-bit number, used by the lambdas to place offsets relative to the end.
    const uint64_t size = whole.size();
    // Whichever of the two machines the plug-in was built for, this picks the other one.
    const uint16_t otherMachine = h.e_machine == EM_AARCH64 ? EM_X86_64 : EM_AARCH64;
    // Names the last program header, e.g. with 9 headers "cut short: segment 8 (bytes "; kept as a
    // string here so the c_str() stored in the table below stays valid while the cases run.
    const std::string lastSegment = "cut short: segment " + std::to_string(h.e_phnum - 1u) + " (bytes ";
    const struct {
        const char* what;
        std::function<void(Bytes&)> damage;
        // A null-terminated prefix that must appear in the answer; an empty one means the checker
        // must accept the damaged copy.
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
        {"its last program header runs past the end",
         [&](Bytes& b) {
             // Makes the last program header claim one byte more than the file holds: with
             // p_offset 0x3000 and a file of 0x5000 bytes, p_filesz becomes 0x2001 and the segment
             // would end at 0x5001.
             Phdr p;
             const size_t at = h.e_phoff + (h.e_phnum - 1u) * sizeof(Phdr);
             std::memcpy(&p, b.data() + at, sizeof p);
             p.p_filesz = static_cast<decltype(p.p_filesz)>(size - p.p_offset + 1);
             std::memcpy(b.data() + at, &p, sizeof p);
         },
         lastSegment.c_str()},
        {"program headers past the end",
         [&](Bytes& b) { setHeader(b, [&](Ehdr& e) { e.e_phoff = static_cast<decltype(e.e_phoff)>(size - 8); }); },
         "program headers (bytes "},
        {"a segment whose range wraps around",
         [&](Bytes& b) {
             Phdr p;
             std::memcpy(&p, b.data() + h.e_phoff, sizeof p);
             // An offset of -16 with 32 bytes gives an end that wraps around to 16 in unsigned
             // arithmetic, so the checker must catch the overflow rather than compare a small end
             // against the file size.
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
             // An e_shnum of 0 sends the reader to section header 0 for the real count, and
             // placing that header 8 bytes before the end makes it run past the file.
             setHeader(b, [&](Ehdr& e) {
                 e.e_shnum = 0;
                 e.e_shoff = static_cast<decltype(e.e_shoff)>(size - 8);
             });
         },
         "section header 0 (bytes "},
    };
    // Every case is checked even after one fails; the case name and the checker's answer go into
    // the failure text.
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

// The built plug-in's dynamic section, to damage entry by entry.
class DynamicSection {
public:
    // Collects the loadable segments and the dynamic segment's program header and its position,
    // then reads the dynamic entries from the sound file until the first DT_NULL.
    explicit DynamicSection(const Bytes& b) {
        const Ehdr h = header(b);
        for (unsigned i = 0; i < h.e_phnum; ++i) {
            Phdr p;
            std::memcpy(&p, b.data() + h.e_phoff + i * sizeof(Phdr), sizeof p);
            if (p.p_type == PT_LOAD) loads.push_back(p);
            if (p.p_type == PT_DYNAMIC) {
                dynamic = p;
                phdrAt = h.e_phoff + i * sizeof(Phdr);
            }
        }
        for (size_t at = dynamic.p_offset;; at += sizeof(Dyn)) {
            Dyn d;
            std::memcpy(&d, b.data() + at, sizeof d);
            if (d.d_tag == DT_NULL) break;
            // emplace keeps the first entry of a repeated tag, so for DT_NEEDED the offset and
            // value are those of the first needed library.
            entryAt.emplace(d.d_tag, at);
            value.emplace(d.d_tag, d.d_un.d_val);
        }
    }

    bool has(int64_t tag) const { return entryAt.count(tag) != 0; }

    // Rewrites only the entry's value and keeps its tag; at() throws if the plug-in has no entry
    // of that tag, which is why the test asserts the tags first.
    void set(Bytes& b, int64_t tag, uint64_t v) const {
        Dyn d;
        std::memcpy(&d, b.data() + entryAt.at(tag), sizeof d);
        d.d_un.d_val = static_cast<decltype(d.d_un.d_val)>(v);
        std::memcpy(b.data() + entryAt.at(tag), &d, sizeof d);
    }

    // Turns the entry into one the loader ignores.
    void drop(Bytes& b, int64_t tag) const {
        // The value is left as it was and no entry moves, so the DT_NULL and all other entries
        // stay where they were.
        Dyn d;
        std::memcpy(&d, b.data() + entryAt.at(tag), sizeof d);
        d.d_tag = DT_DEBUG;
        std::memcpy(b.data() + entryAt.at(tag), &d, sizeof d);
    }

    // Maps an address to a file offset through the loadable segment whose file bytes hold it: with
    // p_vaddr 0x10000 and p_offset 0xf000, address 0x10400 lies at offset 0xf400.
    size_t fileOffset(uint64_t address) const {
        for (const Phdr& p : loads)
            if (address >= p.p_vaddr && address < p.p_vaddr + p.p_filesz) return p.p_offset + (address - p.p_vaddr);
        // An address no loaded segment holds is a test failure; offset 0 is returned only so the
        // caller can go on.
        ADD_FAILURE() << "address " << address << " outside the loaded segments";
        return 0;
    }

    std::vector<Phdr> loads;
    // Value-initialised so a plug-in without PT_DYNAMIC leaves p_offset at 0 rather than unread
    // bytes.
    Phdr dynamic{};
    size_t phdrAt = 0;
    // Offsets of the entries, so set and drop can rewrite one entry in a copy of the file.
    std::map<int64_t, size_t> entryAt; // file offset of the first entry of each tag
    std::map<int64_t, uint64_t> value;
};

TEST(SharedObjectCheck, NamesWhatIsWrongWithADamagedDynamicSection) {
    const Bytes whole = plugin();
    ASSERT_EQ(pallidex_run::checkSharedObject(whole.data(), whole.size()), "");
    const DynamicSection dyn(whole);
    // At least 256 bytes, so the 0xff case below overwrites only bytes of the dynamic section.
    ASSERT_GE(dyn.dynamic.p_filesz, 256u);
    // Every tag a case sets or drops must exist, or set and drop would throw instead of testing
    // the checker.
    for (int64_t tag : {DT_NEEDED, DT_STRTAB, DT_STRSZ, DT_SYMTAB, DT_GNU_HASH, DT_INIT, DT_JMPREL, DT_PLTREL})
        ASSERT_TRUE(dyn.has(tag)) << tag;
    // The plug-in's relocations are of this machine's one kind.
    const bool rela = dyn.has(DT_RELA);
    // From here on, the tags of the one relocation kind present stand for "the relocations" in the
    // cases.
    const int64_t rel = rela ? DT_RELA : DT_REL, relSize = rela ? DT_RELASZ : DT_RELSZ;
    const int64_t relEntry = rela ? DT_RELAENT : DT_RELENT, relCount = rela ? DT_RELACOUNT : DT_RELCOUNT;
    const std::string relName = rela ? "DT_RELA" : "DT_REL";
    ASSERT_TRUE(dyn.has(rel) && dyn.has(relSize) && dyn.has(relEntry) && dyn.has(relCount));
    // strings and stringsSize are the string table's address and length; firstName is where the
    // first DT_NEEDED name starts inside it.
    const uint64_t strings = dyn.value.at(DT_STRTAB), stringsSize = dyn.value.at(DT_STRSZ);
    const uint64_t firstName = dyn.value.at(DT_NEEDED);
    const std::string damaged = "a damaged dynamic section: ";
    // Edits the PT_DYNAMIC program header in place, moving where the entries are said to lie
    // without touching the entries themselves.
    auto phdr = [&](Bytes& b, const std::function<void(Phdr&)>& change) {
        Phdr p;
        std::memcpy(&p, b.data() + dyn.phdrAt, sizeof p);
        change(p);
        std::memcpy(b.data() + dyn.phdrAt, &p, sizeof p);
    };
    const struct {
        const char* what;
        std::function<void(Bytes&)> damage;
        std::string message; // empty: accepted
    } cases[] = {
        {"256 bytes of 0xff over its start", [&](Bytes& b) { std::memset(b.data() + dyn.dynamic.p_offset, 0xff, 256); },
         damaged + "entry 0 has the tag -1, outside 0 to 2147483647"},
        {"a tag above the tags of any processor",
         [&](Bytes& b) {
             // A whole entry with value 0 and the tag 0x80000000, one above the highest
             // processor-specific tag, written over entry 1.
             Dyn d{};
             d.d_tag = static_cast<decltype(d.d_tag)>(0x80000000u);
             std::memcpy(b.data() + dyn.dynamic.p_offset + sizeof(Dyn), &d, sizeof d);
         },
         damaged + "entry 1 has the tag "},
        {"an unknown tag the loader ignores",
         [&](Bytes& b) {
             Dyn d{};
             // A tag in the operating-system range replaces DT_INIT with its value kept; the
             // checker must accept it as an entry the loader skips.
             std::memcpy(&d, b.data() + dyn.entryAt.at(DT_INIT), sizeof d);
             d.d_tag = 0x6000abcd;
             std::memcpy(b.data() + dyn.entryAt.at(DT_INIT), &d, sizeof d);
         },
         ""},
        {"no DT_NULL",
         [&](Bytes& b) {
             // Every DT_NULL within the segment's file bytes becomes DT_DEBUG, so the entries run
             // to the segment's end with no terminator.
             for (size_t at = dyn.dynamic.p_offset; at < dyn.dynamic.p_offset + dyn.dynamic.p_filesz;
                  at += sizeof(Dyn)) {
                 Dyn d;
                 std::memcpy(&d, b.data() + at, sizeof d);
                 if (d.d_tag == DT_NULL) d.d_tag = DT_DEBUG;
                 std::memcpy(b.data() + at, &d, sizeof d);
             }
         },
         damaged + "no DT_NULL ends its "},
        {"entries outside the loaded segments", [&](Bytes& b) { phdr(b, [](Phdr& p) { p.p_vaddr += 0x10000000; }); },
         damaged + "no loaded segment maps its entries (bytes "},
        {"entries whose file bytes are not those the loader maps",
         [&](Bytes& b) { phdr(b, [](Phdr& p) { p.p_offset -= sizeof(Dyn); }); },
         damaged + "no loaded segment maps its entries (bytes "},
        {"no DT_SYMTAB", [&](Bytes& b) { dyn.drop(b, DT_SYMTAB); }, damaged + "no DT_SYMTAB"},
        {"no DT_STRTAB", [&](Bytes& b) { dyn.drop(b, DT_STRTAB); }, damaged + "no DT_STRTAB"},
        {"no DT_STRSZ", [&](Bytes& b) { dyn.drop(b, DT_STRSZ); }, damaged + "DT_STRTAB without DT_STRSZ"},
        {"a string table past the end of the file", [&](Bytes& b) { dyn.set(b, DT_STRTAB, uint64_t(1) << 30); },
         damaged + "DT_STRTAB (addresses 1073741824 to "},
        {"a string table longer than its segment", [&](Bytes& b) { dyn.set(b, DT_STRSZ, b.size()); },
         damaged + "DT_STRTAB (addresses " + std::to_string(strings) + " to "},
        {"a name outside the string table", [&](Bytes& b) { dyn.set(b, DT_NEEDED, stringsSize); },
         "(DT_NEEDED) names the string at " + std::to_string(stringsSize) + ", outside the string table's " +
             std::to_string(stringsSize) + " bytes"},
        {"a string table that ends inside a name", [&](Bytes& b) { dyn.set(b, DT_STRSZ, firstName + 2); },
         "names the string at " + std::to_string(firstName) + ", which runs past the string table's end"},
        {"a name whose zero byte is gone",
         [&](Bytes& b) { std::memset(b.data() + dyn.fileOffset(strings + firstName), 'x', stringsSize - firstName); },
         "names the string at " + std::to_string(firstName) + ", which runs past the string table's end"},
        {"no relocation size", [&](Bytes& b) { dyn.drop(b, relSize); }, damaged + relName + " without "},
        {"no relocation entry size", [&](Bytes& b) { dyn.drop(b, relEntry); }, damaged + relName + " without "},
        {"a relocation entry size of 0", [&](Bytes& b) { dyn.set(b, relEntry, 0); }, "ENT is 0, not "},
        {"relocations past the end", [&](Bytes& b) { dyn.set(b, rel, b.size()); }, damaged + relName + " (addresses "},
        {"more relative relocations than relocations",
         [&](Bytes& b) { dyn.set(b, relCount, dyn.value.at(relSize) / dyn.value.at(relEntry) + 1); },
         "COUNT " + std::to_string(dyn.value.at(relSize) / dyn.value.at(relEntry) + 1) + " exceeds the "},
        {"procedure-linkage relocations of the other kind",
         [&](Bytes& b) { dyn.set(b, DT_PLTREL, rela ? DT_REL : DT_RELA); }, damaged + "DT_PLTREL is "},
        {"DT_PLTREL without DT_JMPREL", [&](Bytes& b) { dyn.drop(b, DT_JMPREL); },
         damaged + "DT_PLTREL without DT_JMPREL"},
        {"procedure-linkage relocations without their size", [&](Bytes& b) { dyn.drop(b, DT_PLTRELSZ); },
         damaged + "DT_JMPREL without DT_PLTRELSZ"},
        {"a symbol table past the end", [&](Bytes& b) { dyn.set(b, DT_SYMTAB, b.size() + 4096); },
         damaged + "DT_SYMTAB (addresses "},
        {"DT_INIT in a segment without code", [&](Bytes& b) { dyn.set(b, DT_INIT, strings); },
         "DT_INIT (addresses " + std::to_string(strings) + " to " + std::to_string(strings + 1) +
             ") lies outside the file bytes of the loaded segments that hold code"},
        {"a hash table past the end", [&](Bytes& b) { dyn.set(b, DT_GNU_HASH, b.size()); },
         damaged + "DT_GNU_HASH (addresses "},
        {"a hash table of no bucket",
         [&](Bytes& b) { std::memset(b.data() + dyn.fileOffset(dyn.value.at(DT_GNU_HASH)), 0, 4); },
         damaged + "DT_GNU_HASH holds 0 buckets"},
        {"a hash filter of 3 words",
         [&](Bytes& b) {
             // The third 32-bit word of the GNU hash header is the filter's word count; 3 is not a
             // power of two.
             const uint32_t three = 3;
             std::memcpy(b.data() + dyn.fileOffset(dyn.value.at(DT_GNU_HASH)) + 8, &three, 4);
         },
         "a filter of 3 words"},
        {"a hash table whose buckets run past its segment",
         [&](Bytes& b) {
             // The first word is the bucket count; 0x40000000 buckets of 4 bytes each need 4 GiB,
             // far past the segment.
             const uint32_t many = 0x40000000;
             std::memcpy(b.data() + dyn.fileOffset(dyn.value.at(DT_GNU_HASH)), &many, 4);
         },
         damaged + "DT_GNU_HASH (addresses "},
    };
    for (const auto& c : cases) {
        Bytes b = whole;
        c.damage(b);
        const std::string why = pallidex_run::checkSharedObject(b.data(), b.size());
        // The dynamic cases use std::string messages, since several are built from values read out
        // of the file.
        if (c.message.empty())
            EXPECT_EQ(why, "") << c.what;
        else
            EXPECT_NE(why.find(c.message), std::string::npos) << c.what << ": " << why;
    }
}

// The file-level check adds the errors of opening and reading a path to those of the byte check.
TEST(SharedObjectCheck, FilesThatAreNoPluginAreRefused) {
    EXPECT_EQ(pallidex_run::checkSharedObjectFile(PALLIDEX_PATH), "");
    // A missing path yields the system's text for that error.
    EXPECT_EQ(pallidex_run::checkSharedObjectFile("/nonexistent/libpallidex.so"), "No such file or directory");
    // A directory is refused before any byte is read.
    EXPECT_EQ(pallidex_run::checkSharedObjectFile("/"), "not a regular file");
    const std::string cut = ::testing::TempDir() + "pallidex_cut.so";
    const Bytes whole = plugin();
    // The temporary stream is flushed and closed at the end of this statement, so the check below
    // sees all 100000 bytes.
    std::ofstream(cut, std::ios::binary).write(reinterpret_cast<const char*>(whole.data()), 100000);
    const std::string why = pallidex_run::checkSharedObjectFile(cut);
    EXPECT_NE(why.find("runs past the end of the file's 100000 bytes"), std::string::npos) << why;
    // Removes the cut copy from the temporary directory.
    std::remove(cut.c_str());
}

} // namespace
