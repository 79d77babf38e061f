// The diagnostic build writes one line per trace point that a pbcall reaches: to stderr, or on
// Windows to the debugger's output. The shipped build writes nothing.
#include <gtest/gtest.h>

#include <string>

#include "testhost/testhost.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

using testhost::Value;

std::string Beside(const std::string& library, const char* file) {
  std::string::size_type slash = library.find_last_of("/\\");
  return (slash == std::string::npos ? std::string() : library.substr(0, slash + 1)) + file;
}

#if defined(_WIN32)
// OutputDebugStringA raises DBG_PRINTEXCEPTION_C with the text; a vectored handler sees it
// before the system's own handler swallows it.
std::string* g_debugOutput = nullptr;

LONG CALLBACK KeepDebugString(EXCEPTION_POINTERS* e) {
  const EXCEPTION_RECORD* r = e->ExceptionRecord;
  if (r->ExceptionCode == DBG_PRINTEXCEPTION_C && r->NumberParameters >= 2 && g_debugOutput)
    g_debugOutput->append(reinterpret_cast<const char*>(r->ExceptionInformation[1]));
  return EXCEPTION_CONTINUE_SEARCH;
}

class OutputCapture {
 public:
  OutputCapture() : handler_(AddVectoredExceptionHandler(1, KeepDebugString)) {
    g_debugOutput = &text_;
  }
  ~OutputCapture() {
    g_debugOutput = nullptr;
    RemoveVectoredExceptionHandler(handler_);
  }
  std::string text() { return text_; }

 private:
  void* handler_;
  std::string text_;
};
#else
class OutputCapture {
 public:
  OutputCapture() { testing::internal::CaptureStderr(); }
  ~OutputCapture() {
    if (!taken_) testing::internal::GetCapturedStderr();
  }
  std::string text() {
    taken_ = true;
    return testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};
#endif

// One chunk that passes every trace point: the three kinds of resolution, global reads of a
// string and of a null one, an object created, an object function with an int argument.
const char kChunk[] = R"(
  local s = require('pbcall').s
  pbcall(s, {_pbtype = 3, _name = 'u_calc'})
  pbcall(s, {_pbtype = 4, _name = 'w_main'})
  assert(pbcall(s, nil, {_pbtype = 21, _name = 'gs_app'}) == 'moon')
  assert(pbcall(s, nil, {_pbtype = 21, _name = 'gs_none'}) == nil)
  local made = pbcall(s, {_pbtype = 3, _name = 'u_calc'}, {_pbtype = 41})
  local calc = {_pbtype = 20, _pbobject = made._pbobject, _name = 'calc'}
  assert(pbcall(s, calc, {_pbtype = 32, _name = 'of_twice', _sign = 'II'}, 21) == 42)
  pbcall(s, made, {_pbtype = 42})
)";

const char kLines[] =
    "moonbridge: userobject class u_calc\n"
    "moonbridge: window class w_main\n"
    "moonbridge: get global gs_app\n"
    "moonbridge: get global gs_app=moon\n"
    "moonbridge: get global gs_none\n"
    "moonbridge: userobject class u_calc\n"
    "moonbridge: create object u_calc\n"
    "moonbridge: object calc\n"
    "moonbridge: invoke object of_twice(II)\n"
    "moonbridge: 21,4\n";

// Runs kChunk through an n_lua object of the given build; what it wrote.
std::string TraceOf(const std::string& library) {
  testhost::Vm vm;
  vm.setLogging(false);
  testhost::Extension ext(library);
  EXPECT_TRUE(ext.loaded()) << ext.error();
  pbclass calc = vm.addUserObject("u_calc");
  vm.addFunction(calc, "of_twice", "II", [](testhost::Vm&, testhost::CallContext& c) {
    c.setResult(Value::Int(static_cast<pbint>(c.arg(0).integer() * 2)));
  });
  vm.addWindow("w_main");
  vm.addGlobal("gs_app", Value::String("moon"));
  vm.addGlobal("gs_none", Value::Null(pbvalue_string));
  testhost::NLua lua(vm, ext);
  EXPECT_EQ(lua.dostring("package.path = '" MOONBRIDGE_FIXTURES "/?.lua;' .. package.path"), 0);
  EXPECT_EQ(lua.enablecall(true), 0);
  std::string text;
  {
    OutputCapture capture;
    pblong status = lua.dostring(kChunk);
    text = capture.text();
    EXPECT_EQ(status, 0) << lua.tostring(-1).second;
  }
  lua.destroy();
  EXPECT_EQ(vm.leaks(), "");
  return text;
}

TEST(Trace, TheDiagnosticBuildWritesALinePerTracePoint) {
  EXPECT_EQ(TraceOf(Beside(testhost::Extension::defaultPath(), MOONBRIDGE_TRACE_LIBRARY)),
            kLines);
}

TEST(Trace, TheShippedBuildWritesNothing) {
  EXPECT_EQ(TraceOf(testhost::Extension::defaultPath()), "");
}

}  // namespace
