#include "tools/pallidex/SharedObjectCheck.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>

namespace pallidex_run {

namespace {

#if UINTPTR_MAX > 0xffffffffu
using Ehdr = Elf64_Ehdr;
using Phdr = Elf64_Phdr;
using Shdr = Elf64_Shdr;
const unsigned char kClass = ELFCLASS64;
#else
using Ehdr = Elf32_Ehdr;
using Phdr = Elf32_Phdr;
using Shdr = Elf32_Shdr;
const unsigned char kClass = ELFCLASS32;
#endif

#if defined(__x86_64__)
const unsigned kMachine = EM_X86_64;
#elif defined(__i386__)
const unsigned kMachine = EM_386;
#elif defined(__aarch64__)
const unsigned kMachine = EM_AARCH64;
#elif defined(__arm__)
const unsigned kMachine = EM_ARM;
#else
#error "pallidex_run: name this machine's ELF machine number"
#endif

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
const unsigned char kData = ELFDATA2LSB;
#else
const unsigned char kData = ELFDATA2MSB;
#endif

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
    if (offset > size) return false;
    if (entry != 0 && count > (size - offset) / entry) return false;
    return true;
}

std::string range(uint64_t from, uint64_t count, uint64_t entry) {
    return std::to_string(from) + " to " + std::to_string(from + count * entry);
}

// Reads n bytes at offset, which the caller has checked lie within the file.
using ReadAt = std::function<bool(uint64_t offset, void* out, size_t n)>;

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
    for (uint64_t i = 0; i < phnum; ++i) {
        Phdr ph;
        if (!readAt(eh.e_phoff + i * sizeof(Phdr), &ph, sizeof ph)) return "cannot be read";
        if (!within(ph.p_offset, 1, ph.p_filesz, size))
            return "cut short: segment " + std::to_string(i) + " (bytes " + range(ph.p_offset, 1, ph.p_filesz) +
                   ") runs past the end" + fileSize;
    }
    if (eh.e_shoff != 0 && shnum != 0) {
        if (eh.e_shentsize != sizeof(Shdr))
            return "section headers of " + std::to_string(eh.e_shentsize) + " bytes each, not " +
                   std::to_string(sizeof(Shdr));
        if (!within(eh.e_shoff, shnum, sizeof(Shdr), size))
            return "cut short: its " + std::to_string(shnum) + " section headers (bytes " +
                   range(eh.e_shoff, shnum, sizeof(Shdr)) + ") run past the end" + fileSize;
    }
    return {};
}

} // namespace

std::string checkSharedObject(const unsigned char* bytes, size_t size) {
    return check(size, [bytes](uint64_t offset, void* out, size_t n) {
        std::memcpy(out, bytes + offset, n);
        return true;
    });
}

std::string checkSharedObjectFile(const std::string& path) {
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
