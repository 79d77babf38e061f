// The export table of the built extension: exactly the three entry points, under the names the
// host looks them up by, each name leading to its own entry point.
//
// 32-bit Windows: the decorated __stdcall names from extension/moonbridge.def. 64-bit Windows
// and Linux: the plain names. The table is read from the library itself (the loaded PE image's
// export directory, the ELF file's dynamic symbols), not from what the sources declare.
#include "host/pbni.h"
#include "testhost/testhost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <unistd.h>
#endif

namespace {

struct ExportNames {
  const char* version;
  const char* description;
  const char* create;
};

#if defined(_WIN32) && !defined(_WIN64)
const ExportNames kExports = {"_PBX_GetVersion@0", "_PBX_GetDescription@0",
                              "_PBX_CreateNonVisualObject@16"};
#else
const ExportNames kExports = {"PBX_GetVersion", "PBX_GetDescription",
                              "PBX_CreateNonVisualObject"};
#endif

// The names of a library's export table; `unnamed` counts entries exported by ordinal alone.
struct ExportTable {
  std::vector<std::string> names;
  unsigned long unnamed = 0;
};

std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

#if defined(_WIN32)

// The extension lies beside the test program.
std::string LibraryPath() {
  char exe[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, exe, MAX_PATH);
  std::string path(exe, n);
  return path.substr(0, path.find_last_of("\\/") + 1) + MOONBRIDGE_LIBRARY;
}

class Library {
 public:
  Library() : module_(LoadLibraryA(LibraryPath().c_str())) {}
  ~Library() {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  bool loaded() const { return module_ != nullptr; }
  void* Find(const char* name) const {
    return reinterpret_cast<void*>(GetProcAddress(module_, name));
  }

  // The loaded image's export directory.
  ExportTable Exports() const {
    auto base = reinterpret_cast<const unsigned char*>(module_);
    auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    auto nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& entry =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    ExportTable table;
    if (entry.Size == 0) return table;
    auto dir = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + entry.VirtualAddress);
    auto nameRvas = reinterpret_cast<const DWORD*>(base + dir->AddressOfNames);
    for (DWORD i = 0; i < dir->NumberOfNames; ++i)
      table.names.emplace_back(reinterpret_cast<const char*>(base + nameRvas[i]));
    table.unnamed = dir->NumberOfFunctions - dir->NumberOfNames;
    return table;
  }

 private:
  HMODULE module_;
};

#else

std::string LibraryPath() {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe);
  std::string path(exe, n > 0 ? static_cast<size_t>(n) : 0);
  return path.substr(0, path.find_last_of('/') + 1) + MOONBRIDGE_LIBRARY;
}

// The defined, visible symbols of the file's dynamic symbol table.
std::vector<std::string> DynamicSymbols(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> names;
  if (file.size() < sizeof(ElfW(Ehdr))) return names;
  auto ehdr = reinterpret_cast<const ElfW(Ehdr)*>(file.data());
  if (std::memcmp(ehdr->e_ident, ELFMAG, SELFMAG) != 0) return names;
  auto sections = reinterpret_cast<const ElfW(Shdr)*>(file.data() + ehdr->e_shoff);
  for (int s = 0; s < ehdr->e_shnum; ++s) {
    if (sections[s].sh_type != SHT_DYNSYM) continue;
    auto syms = reinterpret_cast<const ElfW(Sym)*>(file.data() + sections[s].sh_offset);
    const char* strings = file.data() + sections[sections[s].sh_link].sh_offset;
    size_t count = sections[s].sh_size / sizeof(ElfW(Sym));
    for (size_t i = 0; i < count; ++i) {
      const ElfW(Sym)& sym = syms[i];
      int visibility = ELF64_ST_VISIBILITY(sym.st_other);
      if (sym.st_shndx == SHN_UNDEF || ELF64_ST_BIND(sym.st_info) == STB_LOCAL) continue;
      if (visibility != STV_DEFAULT && visibility != STV_PROTECTED) continue;
      names.emplace_back(strings + sym.st_name);
    }
  }
  return names;
}

class Library {
 public:
  Library() : handle_(dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL)) {}
  ~Library() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  bool loaded() const { return handle_ != nullptr; }
  void* Find(const char* name) const { return dlsym(handle_, name); }
  ExportTable Exports() const { return {DynamicSymbols(LibraryPath()), 0}; }

 private:
  void* handle_;
};

#endif

template <typename Fn>
Fn Entry(const Library& lib, const char* name) {
  return reinterpret_cast<Fn>(lib.Find(name));
}

TEST(Exports, TableHoldsExactlyTheThreeEntryPoints) {
  Library lib;
  ASSERT_TRUE(lib.loaded()) << LibraryPath();
  ExportTable table = lib.Exports();
  EXPECT_EQ(Sorted(table.names),
            Sorted({kExports.version, kExports.description, kExports.create}));
  EXPECT_EQ(table.unnamed, 0u);
}

#if defined(_WIN32) && !defined(_WIN64)
TEST(Exports, UndecoratedNamesAreNotExported) {
  Library lib;
  ASSERT_TRUE(lib.loaded()) << LibraryPath();
  for (const char* name : {"PBX_GetVersion", "PBX_GetDescription", "PBX_CreateNonVisualObject",
                           "PBX_GetVersion@0", "_PBX_GetVersion", "PBX_CreateNonVisualObject@16"})
    EXPECT_EQ(lib.Find(name), nullptr) << name;
}
#endif

// Each exported name must lead to its own entry point: a .def alias pointing at the wrong
// function, or a calling convention the host does not use, shows here.
TEST(Exports, EachNameReachesItsEntryPoint) {
  Library lib;
  ASSERT_TRUE(lib.loaded()) << LibraryPath();
  auto version = Entry<PBX_GetVersion_t>(lib, kExports.version);
  auto description = Entry<PBX_GetDescription_t>(lib, kExports.description);
  auto create = Entry<PBX_CreateNonVisualObject_t>(lib, kExports.create);
  ASSERT_NE(version, nullptr);
  ASSERT_NE(description, nullptr);
  ASSERT_NE(create, nullptr);

  EXPECT_EQ(version(), testhost::kModeVersion);
  EXPECT_EQ(testhost::ModelText(description()).rfind("class n_lua from nonvisualobject\n", 0), 0u);

  auto untouched = reinterpret_cast<IPBX_NonVisualObject*>(static_cast<uintptr_t>(0x5A5A));
  IPBX_NonVisualObject* object = untouched;
  EXPECT_EQ(create(nullptr, nullptr, PBT("N_LUA"), &object), PBX_E_NO_SUCH_CLASS);
  EXPECT_EQ(object, untouched);
}

}  // namespace
