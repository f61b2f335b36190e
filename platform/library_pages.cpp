/*
 * Hands back to the kernel the memory pages of read-only loaded segments of shared libraries, and
 * reports how many bytes were released. Each loaded object is walked. The program itself, the
 * vDSO, a small set of runtime libraries, and libraries with text relocations are all skipped. For
 * every other library, each non-writable loadable segment is rounded out to whole pages and
 * advised MADV_DONTNEED. Those pages are read again from the file when they are next touched.
 */
#include "platform/library_pages.h"

#include <cstring>
#include <elf.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Matches name prefixes of the file's base name. For example, "/lib/libc.so.6" has base name
// "libc.so.6", which starts with "libc.so".
bool kept(const char* path)
{
    const char* slash = strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    static const char* const runtimes[] = {"libc.so", "libm.so", "libstdc++.so", "libgcc_s.so", "ld-linux"};
    for (const char* r : runtimes)
        if (strncmp(name, r, strlen(r)) == 0)
            return true;
    return false;
}

// Text relocations would have written into a read-only segment: its pages
// are the process's own and must stay.
bool has_text_relocations(const dl_phdr_info* info)
{
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        if (info->dlpi_phdr[i].p_type != PT_DYNAMIC)
            continue;
        // p_vaddr is relative to the object's load base dlpi_addr.
        const auto* d = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
        for (; d->d_tag != DT_NULL; ++d)
            if (d->d_tag == DT_TEXTREL || (d->d_tag == DT_FLAGS && (d->d_un.d_val & DF_TEXTREL)))
                return true;
    }
    return false;
}

int release_object(dl_phdr_info* info, size_t, void* data)
{
    // The program (no name) and the kernel's vDSO are not libraries of ours.
    if (!info->dlpi_name || !*info->dlpi_name || info->dlpi_addr == getauxval(AT_SYSINFO_EHDR) ||
        kept(info->dlpi_name) || has_text_relocations(info))
        return 0;
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& p = info->dlpi_phdr[i];
        if (p.p_type != PT_LOAD || (p.p_flags & PF_W) || !p.p_memsz)
            continue;
        // Rounds the start down and the end up to page boundaries. With 4096-byte pages, a segment
        // at 0x1100 of size 0x2000 covers 0x1000 to 0x4000, which is 0x3000 bytes.
        uintptr_t start = (info->dlpi_addr + p.p_vaddr) & ~(page - 1);
        uintptr_t end = (info->dlpi_addr + p.p_vaddr + p.p_memsz + page - 1) & ~(page - 1);
        // Only ranges that madvise accepted are added to the total.
        if (madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED) == 0)
            *static_cast<size_t*>(data) += end - start;
    }
    // Returning 0 makes dl_iterate_phdr go on to the next object.
    return 0;
}

}  // namespace

size_t library_pages_release()
{
    size_t bytes = 0;
    dl_iterate_phdr(release_object, &bytes);
    return bytes;
}
