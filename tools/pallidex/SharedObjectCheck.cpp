/*
 * Decides whether an ELF image is a shared object this process could load, checking its
 * identification, header, program headers and dynamic section against the class, byte order and
 * machine of this build. check walks the image through a ReadAt callback, so the same logic serves
 * a byte buffer (checkSharedObject) and a file read with pread (checkSharedObjectFile). It gathers
 * PT_LOAD headers into Segments, and afterwards hands each PT_DYNAMIC header to checkDynamic,
 * which turns every address it meets into a file offset through Segments before reading there.
 * Each step returns at the first problem with a message; an empty string means nothing was found
 * wrong.
 */
#include "tools/pallidex/SharedObjectCheck.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

namespace pallidex_run {

namespace {

#if UINTPTR_MAX > 0xffffffffu
using Ehdr = Elf64_Ehdr;
using Phdr = Elf64_Phdr;
using Shdr = Elf64_Shdr;
using Dyn = Elf64_Dyn;
using Sym = Elf64_Sym;
using Rela = Elf64_Rela;
using Rel = Elf64_Rel;
using Verneed = Elf64_Verneed;
using Verdef = Elf64_Verdef;
using Addr = Elf64_Addr;
const unsigned char kClass = ELFCLASS64;
#else
using Ehdr = Elf32_Ehdr;
using Phdr = Elf32_Phdr;
using Shdr = Elf32_Shdr;
using Dyn = Elf32_Dyn;
using Sym = Elf32_Sym;
using Rela = Elf32_Rela;
using Rel = Elf32_Rel;
using Verneed = Elf32_Verneed;
using Verdef = Elf32_Verdef;
using Addr = Elf32_Addr;
const unsigned char kClass = ELFCLASS32;
#endif

// The loader applies the procedure-linkage relocations of one kind only.
#if defined(__x86_64__)
const unsigned kMachine = EM_X86_64;
// DT_PLTREL must name this value: RELA on x86-64 and AArch64, REL on x86 and ARM.
const uint64_t kPltRel = DT_RELA;
#elif defined(__i386__)
const unsigned kMachine = EM_386;
const uint64_t kPltRel = DT_REL;
#elif defined(__aarch64__)
const unsigned kMachine = EM_AARCH64;
const uint64_t kPltRel = DT_RELA;
#elif defined(__arm__)
const unsigned kMachine = EM_ARM;
const uint64_t kPltRel = DT_REL;
#else
#error "pallidex_run: name this machine's ELF machine number"
#endif

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// The byte order of this build; headers are copied raw into host structures and read field by
// field, so only a file in the same order can be read this way.
const unsigned char kData = ELFDATA2LSB;
#else
const unsigned char kData = ELFDATA2MSB;
#endif

// The phrase carries its article so check can use it whole for the file and drop the first two
// characters for the host: className(ELFCLASS64).substr(2) is "64-bit".
std::string className(unsigned char c) {
    return c == ELFCLASS32   ? "a 32-bit"
           : c == ELFCLASS64 ? "a 64-bit"
                             : "an unknown class " + std::to_string(c) + " of";
}

const char* machineName(unsigned m) {
    switch (m) {
    case EM_386:
        return "x86";
    case EM_X86_64:
        return "x86-64";
    case EM_ARM:
        return "ARM";
    case EM_AARCH64:
        return "AArch64";
    default:
        return "another machine";
    }
}

// Whether [offset, offset + count * entry) lies within size, without overflow.
bool within(uint64_t offset, uint64_t count, uint64_t entry, uint64_t size) {
    // Compares by division instead of forming offset + count * entry, which could overflow; the
    // first test keeps size - offset from wrapping. For offset 64, 10 entries of 56 bytes and size
    // 600: 536 / 56 is 9, fewer than 10, so false. With entry 0 only offset <= size matters, and
    // callers pass count 1 with a length as entry to test a plain byte range.
    if (offset > size) return false;
    if (entry != 0 && count > (size - offset) / entry) return false;
    return true;
}

std::string range(uint64_t from, uint64_t count, uint64_t entry) {
    // Builds message text only: (64, 10, 56) gives "64 to 624".
    return std::to_string(from) + " to " + std::to_string(from + count * entry);
}

// Reads n bytes at offset, which the caller has checked lie within the file.
using ReadAt = std::function<bool(uint64_t offset, void* out, size_t n)>;

// The loaded segments, as the loader maps them.
class Segments {
public:
    void add(const Phdr& load) { loads_.push_back(load); }

    // The file offset of [address, address + length) when it lies in the file bytes of one loaded
    // segment with the flags given: the bytes the loader finds there are the file's.
    bool fileOffset(uint64_t address, uint64_t length, uint64_t& offset, uint32_t flags = 0) const {
        // Takes the first loaded segment, in header order, that holds the whole range within its
        // file bytes (p_filesz, not p_memsz) and has every bit of flags; flags 0 matches any
        // segment. Written with subtractions so no sum can overflow. A segment at address 0x1000,
        // offset 0x800, with 0x200 file bytes maps address 0x1100, length 0x40, to offset 0x900.
        for (const Phdr& p : loads_) {
            if (address < p.p_vaddr || (p.p_flags & flags) != flags) continue;
            const uint64_t into = address - p.p_vaddr;
            if (into > p.p_filesz || length > p.p_filesz - into) continue;
            offset = p.p_offset + into;
            return true;
        }
        return false;
    }

private:
    std::vector<Phdr> loads_;
};

// Expands to a tag's value and its name as a string, filling two fields at once so messages can
// name the tag.
#define TAG(t) t, #t

// Tables the loader reads through an address and a size entry; where the loader also relies on
// an entry size (and a count of leading relative relocations), the entries holding them.
struct SizedTable {
    int64_t address;
    const char* addressName;
    int64_t size;
    const char* sizeName;
    // DT_NULL when the table has no entry size to check; entrySize and count are then unused.
    // count is DT_NULL when the table has no count entry.
    int64_t entry;
    const char* entryName;
    uint64_t entrySize;
    int64_t count;
    const char* countName;
};
// DT_STRTAB is also in kAddressedTables; here its whole DT_STRSZ range must lie in the file.
// DT_JMPREL has no entry size here because DT_PLTREL, checked separately, decides its kind.
const SizedTable kSizedTables[] = {
    {TAG(DT_STRTAB), TAG(DT_STRSZ), DT_NULL, "", 0, DT_NULL, ""},
    {TAG(DT_RELA), TAG(DT_RELASZ), TAG(DT_RELAENT), sizeof(Rela), TAG(DT_RELACOUNT)},
    {TAG(DT_REL), TAG(DT_RELSZ), TAG(DT_RELENT), sizeof(Rel), TAG(DT_RELCOUNT)},
#ifdef DT_RELR // headers older than glibc 2.36 lack it; its entries are address-sized words
    {TAG(DT_RELR), TAG(DT_RELRSZ), TAG(DT_RELRENT), sizeof(Addr), DT_NULL, ""},
#endif
    {TAG(DT_JMPREL), TAG(DT_PLTRELSZ), DT_NULL, "", 0, DT_NULL, ""},
    {TAG(DT_INIT_ARRAY), TAG(DT_INIT_ARRAYSZ), DT_NULL, "", 0, DT_NULL, ""},
    {TAG(DT_FINI_ARRAY), TAG(DT_FINI_ARRAYSZ), DT_NULL, "", 0, DT_NULL, ""},
    {TAG(DT_PREINIT_ARRAY), TAG(DT_PREINIT_ARRAYSZ), DT_NULL, "", 0, DT_NULL, ""},
};

// Tables and code the loader finds through an address alone: at least their first record. The
// loader relocates every object through its symbol and string tables.
const struct {
    int64_t address;
    const char* name;
    // The bytes that must lie in the file at the address: one record, or the head of a hash table,
    // which checkDynamic reads next to size the rest. One byte suffices for DT_INIT and DT_FINI.
    uint64_t size;
    // PF_X for the code entries: that byte must lie in an executable segment.
    uint32_t flags;
    bool required;
} kAddressedTables[] = {
    {TAG(DT_SYMTAB), sizeof(Sym), 0, true},
    {TAG(DT_STRTAB), 1, 0, true},
    {TAG(DT_HASH), 2 * sizeof(Elf32_Word), 0, false},
    {TAG(DT_GNU_HASH), 4 * sizeof(Elf32_Word), 0, false},
    {TAG(DT_VERSYM), sizeof(Elf32_Half), 0, false},
    {TAG(DT_VERNEED), sizeof(Verneed), 0, false},
    {TAG(DT_VERDEF), sizeof(Verdef), 0, false},
    {TAG(DT_PLTGOT), 3 * sizeof(Addr), 0, false},
    {TAG(DT_INIT), 1, PF_X, false},
    {TAG(DT_FINI), 1, PF_X, false},
};

// Entries whose value is the offset of a name in the string table.
const struct {
    int64_t tag;
    const char* name;
} kNameEntries[] = {
    {TAG(DT_NEEDED)}, {TAG(DT_SONAME)}, {TAG(DT_RPATH)},    {TAG(DT_RUNPATH)}, {TAG(DT_AUXILIARY)},
    {TAG(DT_FILTER)}, {TAG(DT_CONFIG)}, {TAG(DT_DEPAUDIT)}, {TAG(DT_AUDIT)},
};

#undef TAG

// The loader reads the dynamic section, the tables it names and the names in its string table
// from the mapped segments and trusts every one of them: one out of place faults inside dlopen.
std::string checkDynamic(const Phdr& dynamic, const Segments& segments, const ReadAt& readAt) {
    const std::string damaged = "a damaged dynamic section: ";
    auto span = [](uint64_t from, uint64_t length) {
        return std::to_string(from) + " to " +
               (from + length < from ? "past the last address" : std::to_string(from + length));
    };
    auto addresses = [&span](uint64_t from, uint64_t length) { return "(addresses " + span(from, length) + ")"; };
    const std::string outside = " lies outside the file bytes of the loaded segments";
    uint64_t offset = 0;
    // The entries are read from p_offset, so that offset must be where the segment mapping p_vaddr
    // places them: with a segment at address 0x3000 and offset 0x2000, a dynamic section at 0x3e00
    // must have p_offset 0x2e00.
    if (!segments.fileOffset(dynamic.p_vaddr, dynamic.p_filesz, offset) || offset != dynamic.p_offset)
        return damaged + "no loaded segment maps its entries (bytes " + range(dynamic.p_offset, 1, dynamic.p_filesz) +
               " of the file) at their addresses " + span(dynamic.p_vaddr, dynamic.p_filesz);

    // The loader keeps the last entry of each tag.
    std::vector<Dyn> entries;
    // last holds each tag's value for the table checks; entries keeps every entry in order for the
    // name checks, which look at each occurrence.
    std::map<int64_t, uint64_t> last;
    // Floor division: with 16-byte entries, 0x1f8 bytes hold 31 entries and the partial one is
    // ignored. With no whole entry, the loop fails at once.
    const uint64_t count = dynamic.p_filesz / sizeof(Dyn);
    for (uint64_t i = 0;; ++i) {
        if (i == count) return damaged + "no DT_NULL ends its " + std::to_string(count) + " entries";
        Dyn d;
        if (!readAt(dynamic.p_offset + i * sizeof(Dyn), &d, sizeof d)) return "cannot be read";
        const int64_t tag = d.d_tag;
        if (tag == DT_NULL) break;
        if (tag < 0 || tag > 0x7fffffff)
            return damaged + "entry " + std::to_string(i) + " has the tag " + std::to_string(tag) +
                   ", outside 0 to 2147483647";
        entries.push_back(d);
        last[tag] = d.d_un.d_val;
    }
    auto has = [&last](int64_t tag) { return last.count(tag) != 0; };

    // A size entry without its address is not examined. When the address is present, the size
    // entry must be too, and the whole range must be in the file.
    for (const auto& t : kSizedTables) {
        if (!has(t.address)) continue;
        if (!has(t.size)) return damaged + t.addressName + " without " + t.sizeName;
        const uint64_t size = last[t.size];
        if (!segments.fileOffset(last[t.address], size, offset))
            return damaged + t.addressName + " " + addresses(last[t.address], size) + outside;
        if (t.entry == DT_NULL) continue;
        if (!has(t.entry)) return damaged + t.addressName + " without " + t.entryName;
        // The entry size must equal this build's structure, for example DT_RELAENT 24 for
        // Elf64_Rela.
        if (last[t.entry] != t.entrySize)
            return damaged + t.entryName + " is " + std::to_string(last[t.entry]) + ", not " +
                   std::to_string(t.entrySize);
        // DT_RELASZ 240 with 24-byte entries allows a DT_RELACOUNT of at most 10.
        if (t.count != DT_NULL && has(t.count) && last[t.count] > size / t.entrySize)
            return damaged + t.countName + " " + std::to_string(last[t.count]) + " exceeds the " +
                   std::to_string(size / t.entrySize) + " entries of " + t.addressName;
    }
    // DT_JMPREL's own range is checked with the sized tables.
    if (has(DT_PLTREL)) {
        if (last[DT_PLTREL] != kPltRel)
            return damaged + "DT_PLTREL is " + std::to_string(last[DT_PLTREL]) + ", not " +
                   (kPltRel == DT_RELA ? "DT_RELA" : "DT_REL") + " (" + std::to_string(kPltRel) + ")";
        if (!has(DT_JMPREL)) return damaged + "DT_PLTREL without DT_JMPREL";
    }
    // Only the symbol and string tables are required; any table present must hold at least its
    // first record in a segment with the flags given.
    for (const auto& t : kAddressedTables) {
        if (!has(t.address)) {
            if (t.required) return damaged + "no " + t.name;
            continue;
        }
        if (!segments.fileOffset(last[t.address], t.size, offset, t.flags))
            return damaged + t.name + " " + addresses(last[t.address], t.size) + outside +
                   (t.flags & PF_X ? " that hold code" : "");
    }

    // The hash tables' heads size their bloom filter and buckets, which the loader indexes by
    // a symbol's hash: modulo the bucket count, and masked by the filter's length less one.
    if (has(DT_GNU_HASH)) {
        Elf32_Word head[4];
        // kAddressedTables already found these 16 bytes in the file, so this lookup succeeds.
        // Fields 0 and 2 are the bucket count and the filter's word count.
        segments.fileOffset(last[DT_GNU_HASH], sizeof head, offset);
        if (!readAt(offset, head, sizeof head)) return "cannot be read";
        const uint64_t buckets = head[0], words = head[2];
        // A power of two makes words - 1 a mask that reaches every word: 4 words mask with 3,
        // while 6 would mask with 5 and never reach words 2 and 3.
        if (buckets == 0 || words == 0 || (words & (words - 1)) != 0)
            return damaged + "DT_GNU_HASH holds " + std::to_string(buckets) + " buckets and a filter of " +
                   std::to_string(words) + " words; both must be at least 1, the filter a power of 2";
        // Head, then address-sized filter words, then 32-bit buckets: on a 64-bit build, 3 buckets
        // and 2 words take 16 + 16 + 12 = 44 bytes. The chains after them are not measured.
        const uint64_t length = sizeof head + words * sizeof(Addr) + buckets * sizeof(Elf32_Word);
        if (!segments.fileOffset(last[DT_GNU_HASH], length, offset))
            return damaged + "DT_GNU_HASH " + addresses(last[DT_GNU_HASH], length) + outside;
    }
    if (has(DT_HASH)) {
        Elf32_Word head[2];
        segments.fileOffset(last[DT_HASH], sizeof head, offset);
        if (!readAt(offset, head, sizeof head)) return "cannot be read";
        const uint64_t buckets = head[0], chain = head[1];
        if (buckets == 0) return damaged + "DT_HASH holds no bucket";
        // Both counts plus the table's words: 3 buckets and 10 chain entries take (2 + 3 + 10) * 4
        // = 60 bytes. The sum is formed in 64 bits from 32-bit counts, so it cannot overflow.
        const uint64_t length = (2 + buckets + chain) * sizeof(Elf32_Word);
        if (!segments.fileOffset(last[DT_HASH], length, offset))
            return damaged + "DT_HASH " + addresses(last[DT_HASH], length) + outside;
    }

    // Names: each starts inside the string table and ends there, at its last zero byte or before.
    uint64_t strings = 0;
    segments.fileOffset(last[DT_STRTAB], last[DT_STRSZ], strings); // checked above
    const uint64_t end = last[DT_STRSZ];
    bool zero = false;
    uint64_t lastZero = 0;
    char chunk[256];
    // Scans backward in 256-byte chunks and stops at the first chunk holding a zero, leaving
    // lastZero as that byte's index in the table. For DT_STRSZ 600 it reads bytes 344 to 599
    // first, then 88 to 343, then 0 to 87. A table of size 0 is not read and has no zero.
    for (uint64_t to = end; !zero && to > 0;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof chunk, to));
        to -= n;
        if (!readAt(strings + to, chunk, n)) return "cannot be read";
        const void* found = memrchr(chunk, 0, n);
        if (found) {
            zero = true;
            lastZero = to + static_cast<uint64_t>(static_cast<const char*>(found) - chunk);
        }
    }
    // A name starting at or before lastZero ends at a zero inside the table; with no zero at all,
    // every name fails.
    for (size_t i = 0; i < entries.size(); ++i) {
        const char* name = nullptr;
        for (const auto& n : kNameEntries)
            if (n.tag == entries[i].d_tag) name = n.name;
        if (!name) continue;
        const uint64_t at = entries[i].d_un.d_val;
        const std::string entry =
            damaged + "entry " + std::to_string(i) + " (" + name + ") names the string at " + std::to_string(at);
        if (at >= end) return entry + ", outside the string table's " + std::to_string(end) + " bytes";
        if (!zero || at > lastZero) return entry + ", which runs past the string table's end";
    }
    return {};
}

std::string check(uint64_t size, const ReadAt& readAt) {
    const std::string fileSize = " of the file's " + std::to_string(size) + " bytes";
    unsigned char bytes[EI_NIDENT];
    if (size < EI_NIDENT) return "not an ELF file";
    if (!readAt(0, bytes, EI_NIDENT)) return "cannot be read";
    if (std::memcmp(bytes, ELFMAG, SELFMAG) != 0) return "not an ELF file";
    if (bytes[EI_CLASS] != kClass)
        return className(bytes[EI_CLASS]) + " ELF file; this machine loads " + className(kClass).substr(2) + " ones";
    if (bytes[EI_DATA] != kData)
        return std::string(bytes[EI_DATA] == ELFDATA2MSB   ? "a big-endian"
                           : bytes[EI_DATA] == ELFDATA2LSB ? "a little-endian"
                                                           : "an unknown byte order of") +
               " ELF file; this machine loads " + (kData == ELFDATA2LSB ? "little" : "big") + "-endian ones";
    if (size < sizeof(Ehdr))
        return "cut short: the ELF header needs " + std::to_string(sizeof(Ehdr)) + " bytes" + fileSize;
    Ehdr eh;
    if (!readAt(0, &eh, sizeof eh)) return "cannot be read";
    if (eh.e_machine != kMachine)
        return std::string("an ELF file for ") + machineName(eh.e_machine) + " (machine " +
               std::to_string(eh.e_machine) + "); this machine is " + machineName(kMachine);
    if (eh.e_type != ET_DYN)
        return std::string("an ELF ") +
               (eh.e_type == ET_EXEC  ? "executable"
                : eh.e_type == ET_REL ? "object file"
                                      : "file of another type") +
               ", not a shared object";

    // Program headers: the loader maps each segment's file bytes.
    uint64_t phnum = eh.e_phnum;
    if (phnum == 0) return "a shared object without program headers";
    if (eh.e_phentsize != sizeof(Phdr))
        return "program headers of " + std::to_string(eh.e_phentsize) + " bytes each, not " +
               std::to_string(sizeof(Phdr));
    // Section 0 holds the counts that do not fit the header's fields.
    uint64_t shnum = eh.e_shnum;
    // The header counts are replaced only when section headers exist; if e_phnum is PN_XNUM
    // without them, phnum stays 65535 and must fit in the file like any other count.
    if (eh.e_shoff != 0 && (shnum == 0 || phnum == PN_XNUM)) {
        if (!within(eh.e_shoff, 1, sizeof(Shdr), size))
            return "cut short: section header 0 (bytes " + range(eh.e_shoff, 1, sizeof(Shdr)) + ") lies outside" +
                   fileSize;
        Shdr first;
        if (!readAt(eh.e_shoff, &first, sizeof first)) return "cannot be read";
        if (shnum == 0) shnum = first.sh_size;
        if (phnum == PN_XNUM) phnum = first.sh_info;
    }
    if (!within(eh.e_phoff, phnum, sizeof(Phdr), size))
        return "cut short: its " + std::to_string(phnum) + " program headers (bytes " +
               range(eh.e_phoff, phnum, sizeof(Phdr)) + ") run past the end" + fileSize;
    Segments segments;
    std::vector<Phdr> dynamics;
    for (uint64_t i = 0; i < phnum; ++i) {
        Phdr ph;
        if (!readAt(eh.e_phoff + i * sizeof(Phdr), &ph, sizeof ph)) return "cannot be read";
        // Count 1 with p_filesz as the entry size tests [p_offset, p_offset + p_filesz). Every
        // segment is tested, not only loaded ones.
        if (!within(ph.p_offset, 1, ph.p_filesz, size))
            return "cut short: segment " + std::to_string(i) + " (bytes " + range(ph.p_offset, 1, ph.p_filesz) +
                   ") runs past the end" + fileSize;
        // Dynamic headers are kept aside and checked only once all loaded segments are known,
        // since a dynamic header may come before the segment that maps it.
        if (ph.p_type == PT_LOAD) segments.add(ph);
        if (ph.p_type == PT_DYNAMIC) dynamics.push_back(ph);
    }
    // Beyond section 0, no section header is read; the section headers are only required to fit in
    // the file.
    if (eh.e_shoff != 0 && shnum != 0) {
        if (eh.e_shentsize != sizeof(Shdr))
            return "section headers of " + std::to_string(eh.e_shentsize) + " bytes each, not " +
                   std::to_string(sizeof(Shdr));
        if (!within(eh.e_shoff, shnum, sizeof(Shdr), size))
            return "cut short: its " + std::to_string(shnum) + " section headers (bytes " +
                   range(eh.e_shoff, shnum, sizeof(Shdr)) + ") run past the end" + fileSize;
    }
    for (const Phdr& dynamic : dynamics) {
        const std::string why = checkDynamic(dynamic, segments, readAt);
        if (!why.empty()) return why;
    }
    return {};
}

} // namespace

std::string checkSharedObject(const unsigned char* bytes, size_t size) {
    // No bounds test here: check asks only for ranges it has first tested against size, so each
    // copy stays within bytes.
    return check(size, [bytes](uint64_t offset, void* out, size_t n) {
        std::memcpy(out, bytes + offset, n);
        return true;
    });
}

std::string checkSharedObjectFile(const std::string& path) {
    // O_CLOEXEC keeps the descriptor from passing to programs started while it is open; fd is
    // closed on every path below.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    struct stat st;
    std::string why;
    if (::fstat(fd, &st) != 0)
        why = std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        why = "not a regular file";
    else
        why = check(static_cast<uint64_t>(st.st_size), [fd](uint64_t offset, void* out, size_t n) {
            size_t got = 0;
            while (got < n) {
                // Loops because pread may return fewer bytes than asked. EINTR retries, while an
                // error or end of file, as when the file shrinks after fstat, makes check report
                // "cannot be read".
                ssize_t r = ::pread(fd, static_cast<char*>(out) + got, n - got, static_cast<off_t>(offset + got));
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) return false;
                got += static_cast<size_t>(r);
            }
            return true;
        });
    ::close(fd);
    return why;
}

} // namespace pallidex_run
