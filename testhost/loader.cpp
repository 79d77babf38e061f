// Loading the built extension as the VM does, and reading its class description.
#include <algorithm>
#include <cstdlib>

#include "testhost/impl.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace testhost {

namespace {

#if defined(_WIN32)
const char kSeparator = '\\';
#if defined(_WIN64)
const char* const kExportNames[] = {"PBX_GetVersion", "PBX_GetDescription",
                                    "PBX_CreateNonVisualObject"};
#else
const char* const kExportNames[] = {"_PBX_GetVersion@0", "_PBX_GetDescription@0",
                                    "_PBX_CreateNonVisualObject@16"};
#endif

std::string ExecutableDirectory() {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string p(path, n);
  std::size_t slash = p.find_last_of("\\/");
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

void* Open(const std::string& path, std::string* error) {
  HMODULE m = LoadLibraryA(path.c_str());
  if (m == nullptr) *error = "LoadLibraryA(" + path + ") failed: " + std::to_string(GetLastError());
  return reinterpret_cast<void*>(m);
}

void* Symbol(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void Close(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }

// A Windows process has one lua53.dll, which every module that imports it shares: nothing to do.
void* ShareLua(void*) { return nullptr; }
#else
const char kSeparator = '/';
const char* const kExportNames[] = {"PBX_GetVersion", "PBX_GetDescription",
                                    "PBX_CreateNonVisualObject"};

std::string ExecutableDirectory() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string p(path, static_cast<std::size_t>(n));
  std::size_t slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

void* Open(const std::string& path, std::string* error) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) *error = dlerror();
  return h;
}

void* Symbol(void* library, const char* name) { return dlsym(library, name); }

void Close(void* library) { dlclose(library); }

// The extension is loaded as the VM keeps it, local: its symbols resolve nothing loaded later.
// The Lua library it brings is made global, as in a process that links Lua (the lua
// interpreter): a C module that `require` loads (Debian's lpeg.so, lfs.so, ...) links no Lua of
// its own and takes the Lua API from the process, as one module on Windows imports the one
// lua53.dll already there. A Lua linked into the extension (the sanitizer builds) is its own,
// and nothing is shared. Answers the library's handle, to be closed after the extension.
void* ShareLua(void* extension) {
  void* api = dlsym(extension, "lua_newstate");
  Dl_info where;
  if (api == nullptr || dladdr(api, &where) == 0 || where.dli_fname == nullptr) return nullptr;
  return dlopen(where.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL);
}
#endif

const char kHeader[] = "class n_lua from nonvisualobject";
const char kFooter[] = "end class";

}  // namespace

std::string Extension::defaultPath() {
  const char* env = std::getenv("MOONBRIDGE_LIBRARY");
  if (env != nullptr && *env != '\0') return env;
  return ExecutableDirectory() + kSeparator + MOONBRIDGE_LIBRARY;
}

Extension::Extension() : Extension(defaultPath()) {}

Extension::Extension(const std::string& path) : path_(path) { load(); }

Extension::~Extension() {
  if (library_ != nullptr) Close(library_);
  if (lua_ != nullptr) Close(lua_);
}

void Extension::load() {
  library_ = Open(path_, &error_);
  if (library_ == nullptr) return;
  lua_ = ShareLua(library_);
  getVersion_ = reinterpret_cast<PBX_GetVersion_t>(Symbol(library_, kExportNames[0]));
  getDescription_ = reinterpret_cast<PBX_GetDescription_t>(Symbol(library_, kExportNames[1]));
  create_ = reinterpret_cast<PBX_CreateNonVisualObject_t>(Symbol(library_, kExportNames[2]));
  const char* missing = !getVersion_ ? kExportNames[0]
                        : !getDescription_ ? kExportNames[1]
                        : !create_ ? kExportNames[2]
                                   : nullptr;
  if (missing != nullptr) {
    error_ = path_ + " does not export " + missing;
    return;
  }
  parseDescription();
}

// The description's lines: the header, one declaration per method, the footer. A method's
// number is its line's position among the declarations.
void Extension::parseDescription() {
  LPCTSTR text = getDescription_();
  if (text == nullptr) {
    error_ = "PBX_GetDescription gave no text";
    return;
  }
  std::vector<std::string> lines;
  std::string all = ModelText(text);
  for (std::size_t pos = 0; pos < all.size();) {
    std::size_t nl = all.find('\n', pos);
    if (nl == std::string::npos) nl = all.size();
    lines.push_back(all.substr(pos, nl - pos));
    pos = nl + 1;
  }
  if (lines.size() < 2 || lines.front() != kHeader || lines.back() != kFooter) {
    error_ = "the class description is not \"" + std::string(kHeader) + "\" … \"" + kFooter + "\"";
    return;
  }
  for (std::size_t k = 1; k + 1 < lines.size(); ++k) {
    Declaration d;
    std::string why;
    if (!ParseDeclaration(lines[k], &d, &why)) {
      error_ = "description line " + std::to_string(k + 1) + ": " + why;
      methods_.clear();
      return;
    }
    byName_.emplace_back(d.name, static_cast<int>(methods_.size()));
    methods_.push_back(std::move(d));
  }
  std::sort(byName_.begin(), byName_.end());
  ok_ = true;
}

int Extension::methodNumber(const std::string& name) const {
  auto it = std::lower_bound(
      byName_.begin(), byName_.end(), name,
      [](const std::pair<std::string, int>& entry, const std::string& n) { return entry.first < n; });
  return it != byName_.end() && it->first == name ? it->second : -1;
}

pblong Extension::version() const { return getVersion_ ? getVersion_() : 0; }

LPCTSTR Extension::description() const { return getDescription_ ? getDescription_() : nullptr; }

PBXRESULT Extension::create(IPB_Session* session, pbobject obj, LPCTSTR className,
                            IPBX_NonVisualObject** object) const {
  return create_ ? create_(session, obj, className, object) : PBX_FAIL;
}

}  // namespace testhost
