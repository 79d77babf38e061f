/* Force-included into every source of the Lua that the Unicode packages ship
   (scripts/build-lua-windows): Lua's own file functions then take their paths as UTF-8 and open
   them through Windows' wide API, so that a path outside the ANSI code page opens. A path that
   is not valid UTF-8 is taken as ANSI text, as before.

   The C library's and Windows' own declarations come first, so that the names below rename
   only Lua's calls; each is a function-like macro, so that only a call is renamed. Windows'
   LoadString (a macro for LoadStringA) would rename the undump's function of that name. */
#ifndef MOONBRIDGE_WIDE_PATHS_H
#define MOONBRIDGE_WIDE_PATHS_H

#include <stdio.h>
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#undef LoadString

FILE *moonbridge_fopen(const char *path, const char *mode);
FILE *moonbridge_freopen(const char *path, const char *mode, FILE *stream);
int moonbridge_remove(const char *path);
int moonbridge_rename(const char *from, const char *to);
HMODULE moonbridge_load_library(const char *path, HANDLE file, DWORD flags);
DWORD moonbridge_module_file_name(HMODULE module, char *name, DWORD size);

#define fopen(path, mode) moonbridge_fopen(path, mode)
#define freopen(path, mode, stream) moonbridge_freopen(path, mode, stream)
#define remove(path) moonbridge_remove(path)
#define rename(from, to) moonbridge_rename(from, to)
#define LoadLibraryExA(path, file, flags) moonbridge_load_library(path, file, flags)
#define GetModuleFileNameA(module, name, size) moonbridge_module_file_name(module, name, size)

#endif
