/* The wide forms of Lua's file functions that wide_paths.h puts in place of the ANSI ones.
   Compiled into lua53.dll without that header; nothing here is exported. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

/* A path's wide form: the UTF-8 it spells, or, when it is not valid UTF-8, what the ANSI code
   page makes of it (the form the ANSI functions would open). Short paths use the caller's room
   of `n` units; a longer one a block that release() frees. NULL, with errno set, when memory
   runs out or the path cannot be converted. */
static wchar_t *wide_of(const char *path, wchar_t *room, int n) {
  UINT page = CP_UTF8;
  DWORD flags = MB_ERR_INVALID_CHARS;
  int need = MultiByteToWideChar(page, flags, path, -1, NULL, 0);
  if (need == 0) {
    page = CP_ACP;
    flags = 0;
    need = MultiByteToWideChar(page, flags, path, -1, NULL, 0);
  }
  if (need == 0) {
    errno = EINVAL;
    return NULL;
  }
  wchar_t *w = need <= n ? room : malloc((size_t)need * sizeof *w);
  if (w == NULL) {
    errno = ENOMEM;
    return NULL;
  }
  MultiByteToWideChar(page, flags, path, -1, w, need);
  return w;
}

static void release(wchar_t *w, const wchar_t *room) {
  if (w != room) free(w);
}

/* A mode (ASCII) as wide text; NULL when it does not fit. */
static const wchar_t *wide_mode(const char *mode, wchar_t *out, size_t n) {
  size_t i = 0;
  for (; mode[i] != '\0'; i++) {
    if (i + 1 >= n) return NULL;
    out[i] = (unsigned char)mode[i];
  }
  out[i] = L'\0';
  return out;
}

#define ROOM MAX_PATH

FILE *moonbridge_fopen(const char *path, const char *mode) {
  wchar_t room[ROOM], m[16];
  if (wide_mode(mode, m, 16) == NULL) {
    errno = EINVAL;
    return NULL;
  }
  wchar_t *w = wide_of(path, room, ROOM);
  if (w == NULL) return NULL;
  FILE *f = _wfopen(w, m);
  release(w, room);
  return f;
}

FILE *moonbridge_freopen(const char *path, const char *mode, FILE *stream) {
  wchar_t room[ROOM], m[16];
  if (path == NULL) return freopen(path, mode, stream);
  if (wide_mode(mode, m, 16) == NULL) {
    errno = EINVAL;
    return NULL;
  }
  wchar_t *w = wide_of(path, room, ROOM);
  if (w == NULL) return NULL;
  FILE *f = _wfreopen(w, m, stream);
  release(w, room);
  return f;
}

int moonbridge_remove(const char *path) {
  wchar_t room[ROOM];
  wchar_t *w = wide_of(path, room, ROOM);
  if (w == NULL) return -1;
  int status = _wremove(w);
  release(w, room);
  return status;
}

int moonbridge_rename(const char *from, const char *to) {
  wchar_t room_from[ROOM], room_to[ROOM];
  int status = -1;
  wchar_t *f = wide_of(from, room_from, ROOM);
  wchar_t *t = f == NULL ? NULL : wide_of(to, room_to, ROOM);
  if (t != NULL) status = _wrename(f, t);
  if (t != NULL) release(t, room_to);
  if (f != NULL) release(f, room_from);
  return status;
}

HMODULE moonbridge_load_library(const char *path, HANDLE file, DWORD flags) {
  wchar_t room[ROOM];
  wchar_t *w = wide_of(path, room, ROOM);
  if (w == NULL) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return NULL;
  }
  HMODULE module = LoadLibraryExW(w, file, flags);
  DWORD error = GetLastError();
  release(w, room);
  SetLastError(error);
  return module;
}

/* The module's file name as UTF-8, with GetModuleFileNameA's contract (the length without the
   terminator; `size` when it was cut short). A name whose UTF-8 does not fit in `size` is given
   in its ANSI form, which the functions above open as before. */
DWORD moonbridge_module_file_name(HMODULE module, char *name, DWORD size) {
  wchar_t *w = size == 0 ? NULL : malloc((size_t)size * sizeof *w);
  if (w == NULL) return GetModuleFileNameA(module, name, size);
  DWORD units = GetModuleFileNameW(module, w, size);
  int bytes = 0;
  if (units > 0 && units < size)
    bytes = WideCharToMultiByte(CP_UTF8, 0, w, -1, name, (int)size, NULL, NULL);
  free(w);
  if (bytes > 0) return (DWORD)bytes - 1;
  return GetModuleFileNameA(module, name, size);
}
