// Value conversion between one PowerBuilder value holder and the Lua stack. The probes and the
// int, long, double and boolean conversions are inline in conversion.h; the rest are here.
//
// The holder decides the conversion: first whether it holds an object, an array or an
// enumerated value, then its type code. The Lua value's own type matters only for holders of
// type any. Both routines run inside a bridge call, so any Lua API call here may raise; no host
// resource that needs releasing is ever held across one.
//
// Choices where the host would otherwise receive nothing sound:
// - A null holder reaches Lua as nil. Its getter runs first, then IsNull: a variable seen as a
//   holder (see variables.cpp) learns whether it is null from its getter.
// - An object holder reaches Lua as a light userdata, nil for the null object; blobs in full
//   (their length bounds them, a zero byte is data); dates, times and datetimes as the host's
//   text forms.
// - A text-based store (decimal, string, any, blob, date, time, datetime) that finds no text at
//   the position makes the holder null. This holds for blobs too: no text is not an empty
//   text, so it is not an empty blob. A text with no length after it is an empty blob.
// - A blob length outside 0..the text's byte length is clamped into it.
// - Date, time and datetime texts in the host's forms ("YYYY-MM-DD", "HH:MM:SS[.ffffff]",
//   "YYYY-MM-DD HH:MM:SS[.ffffff]") set the new value; text in no such form, or a date the host
//   refuses, stores nothing and the holder keeps its value. So does a text that the host takes
//   for no decimal: storing the new decimal's 0 instead would invent a value.
// Numeric stores keep Lua's conversions exactly: lua_tointegerx gives 0 for 3.5, and the host
// width takes the low bits.
#include <cstdint>
#include <cstring>

#include "bridge/conversion.h"
#include "bridge/descriptor.h"
#include "bridge/failure.h"
#include "bridge/text.h"

namespace {

using namespace conversion;

// Null when there is no text. A number becomes its text form in its stack slot.
const char* ToText(lua_State* L, int pos, size_t* len) {
  return Present(L, pos) ? lua_tolstring(L, pos, len) : nullptr;
}

// The `_pbobject` of the table at pos, read through its metamethods. Only a light userdata is
// an object handle (a full userdata is Lua's memory, not a PowerBuilder object), and only one
// that the host handed over as an object is one.
pbobject ObjectIn(lua_State* L, int pos) {
  void* handle = descriptor::ReadHandleKey(L, pos, descriptor::kPbObject);
  return handed::Checked(L, static_cast<pbobject>(handle));
}

// ---- Date and time texts --------------------------------------------------------------------

struct Moment {
  int year, month, day, hour, minute;
  double second;
};

// Reads exactly n decimal digits.
bool Digits(const char*& s, int n, int* out) {
  int v = 0;
  for (int i = 0; i < n; i++, s++) {
    if (*s < '0' || *s > '9') return false;
    v = v * 10 + (*s - '0');
  }
  *out = v;
  return true;
}

bool Expect(const char*& s, char c) { return *s == c ? (s++, true) : false; }

bool ParseDate(const char*& s, Moment* m) {
  return Digits(s, 4, &m->year) && Expect(s, '-') && Digits(s, 2, &m->month) &&
         Expect(s, '-') && Digits(s, 2, &m->day);
}

// "HH:MM:SS", optionally followed by '.' and one to six digits of the second.
bool ParseTime(const char*& s, Moment* m) {
  int whole;
  if (!(Digits(s, 2, &m->hour) && Expect(s, ':') && Digits(s, 2, &m->minute) &&
        Expect(s, ':') && Digits(s, 2, &whole)))
    return false;
  m->second = whole;
  if (!Expect(s, '.')) return true;
  int fraction = 0, n = 0;
  for (; n < 6 && *s >= '0' && *s <= '9'; n++, s++) fraction = fraction * 10 + (*s - '0');
  if (n == 0) return false;
  double scale = 1;
  for (int i = 0; i < n; i++) scale *= 10;
  m->second += fraction / scale;
  return true;
}

bool ParseDateText(const char* s, Moment* m) { return ParseDate(s, m) && *s == '\0'; }
bool ParseTimeText(const char* s, Moment* m) { return ParseTime(s, m) && *s == '\0'; }
bool ParseDateTimeText(const char* s, Moment* m) {
  return ParseDate(s, m) && Expect(s, ' ') && ParseTime(s, m) && *s == '\0';
}

// ---- Pushing ------------------------------------------------------------------------------

typedef void (IPB_Session::*ReleaseText)(LPCTSTR);

// Copies up to 63 units of a lent text as Lua's bytes into copy; false for a longer one.
#if defined(MOONBRIDGE_UNICODE)
bool CopyLentText(LPCTSTR text, char (&copy)[192], size_t* n) {
  size_t units = text::Length(text);
  if (units >= 64) return false;
  *n = text::Utf8Of(text, units, copy);
  return true;
}
#else
bool CopyLentText(LPCTSTR text, char (&copy)[192], size_t* n) {
  *n = strlen(text);
  if (*n >= 64) return false;
  memcpy(copy, text, *n);
  return true;
}
#endif

int PushTextBody(lua_State* L) {
  text::Push(L, static_cast<LPCTSTR>(lua_touserdata(L, 1)));
  return 1;
}

// Pushes a text that the host lends and gives it back. Texts of the host's decimal and date
// forms fit the buffer, so they go back before Lua allocates. A longer one is pushed protected,
// so that it goes back before a memory error travels on.
void PushLentText(IPB_Session* s, lua_State* L, LPCTSTR text, ReleaseText release) {
  if (text == nullptr) {
    lua_pushnil(L);
    return;
  }
  char copy[192];
  size_t n;
  if (CopyLentText(text, copy, &n)) {
    (s->*release)(text);
    lua_pushlstring(L, copy, n);
    return;
  }
  if (!lua_checkstack(L, 2)) {
    (s->*release)(text);
    lua_pushliteral(L, "stack overflow");  // in the slot that the caller has room for
    lua_error(L);
  }
  lua_pushcfunction(L, PushTextBody);
  lua_pushlightuserdata(L, const_cast<pbtchar*>(text));
  int status = lua_pcall(L, 1, 1, 0);
  (s->*release)(text);
  if (status != LUA_OK) lua_error(L);
}

void PushObject(IPB_Session*, lua_State* L, IPB_Value* h) {
  pbobject obj = h->GetObject();
  PushObjectHandle(L, obj, h->IsNull() != 0);
}

void PushReal(IPB_Session*, lua_State* L, IPB_Value* h) {
  lua_Number v = h->GetReal();
  if (!PushedNull(L, h)) lua_pushnumber(L, v);
}

void PushDecimal(IPB_Session* s, lua_State* L, IPB_Value* h) {
  pbdec v = h->GetDecimal();
  if (!PushedNull(L, h))
    PushLentText(s, L, s->GetDecimalString(v), &IPB_Session::ReleaseDecimalString);
}

// The host keeps the string's text: it is copied, not released.
void PushString(IPB_Session* s, lua_State* L, IPB_Value* h) {
  pbstring v = h->GetString();
  if (PushedNull(L, h)) return;
  LPCTSTR text = s->GetString(v);
  if (text == nullptr)
    lua_pushnil(L);
  else
    text::Push(L, text);
}

// What a holder of type any holds has no type code of its own here: only its null converts.
void PushAny(IPB_Session*, lua_State* L, IPB_Value* h) { PushedNull(L, h); }

void PushUint(IPB_Session*, lua_State* L, IPB_Value* h) {
  lua_Integer v = h->GetUint();
  if (!PushedNull(L, h)) lua_pushinteger(L, v);
}

void PushUlong(IPB_Session*, lua_State* L, IPB_Value* h) {
  lua_Integer v = h->GetUlong();
  if (!PushedNull(L, h)) lua_pushinteger(L, v);
}

// The blob's length bounds it: a zero byte inside is data.
void PushBlob(IPB_Session* s, lua_State* L, IPB_Value* h) {
  pbblob v = h->GetBlob();
  if (PushedNull(L, h)) return;
  const char* data = static_cast<const char*>(s->GetBlob(v));
  pblong len = s->GetBlobLength(v);
  if (data == nullptr || len <= 0)
    lua_pushliteral(L, "");
  else
    lua_pushlstring(L, data, static_cast<size_t>(len));
}

void PushDate(IPB_Session* s, lua_State* L, IPB_Value* h) {
  pbdate v = h->GetDate();
  if (!PushedNull(L, h))
    PushLentText(s, L, s->GetDateString(v), &IPB_Session::ReleaseDateString);
}

void PushTime(IPB_Session* s, lua_State* L, IPB_Value* h) {
  pbtime v = h->GetTime();
  if (!PushedNull(L, h))
    PushLentText(s, L, s->GetTimeString(v), &IPB_Session::ReleaseTimeString);
}

void PushDateTime(IPB_Session* s, lua_State* L, IPB_Value* h) {
  pbdatetime v = h->GetDateTime();
  if (!PushedNull(L, h))
    PushLentText(s, L, s->GetDateTimeString(v), &IPB_Session::ReleaseDateTimeString);
}

// A character code, not a one-character string.
void PushChar(IPB_Session*, lua_State* L, IPB_Value* h) {
  lua_Integer v = h->GetChar();
  if (!PushedNull(L, h)) lua_pushinteger(L, v);
}

void PushLongLong(IPB_Session*, lua_State* L, IPB_Value* h) {
  lua_Integer v = h->GetLongLong();
  if (!PushedNull(L, h)) lua_pushinteger(L, v);
}

void PushByte(IPB_Session*, lua_State* L, IPB_Value* h) {
  lua_Integer v = h->GetByte();
  if (!PushedNull(L, h)) lua_pushinteger(L, v);
}

// ---- Storing ------------------------------------------------------------------------------

void StoreReal(IPB_Session*, lua_State* L, IPB_Value* h, int pos) {
  h->SetReal(static_cast<pbreal>(ToNumber(L, pos)));
}

// The decimal of the text into the holder; false when converting the text found no memory.
// *taken says whether the host read the text as a decimal.
bool SetDecimalText(IPB_Session* s, IPB_Value* h, const char* text, bool* taken) {
  text::ToHost host(text);
  if (!host.ok()) return false;
  pbdec dec = s->NewDecimal();
  *taken = s->SetDecimal(dec, host) == PBX_OK;
  if (*taken) h->SetDecimal(dec);
  return true;
}

bool SetStringText(IPB_Value* h, const char* text) {
  text::ToHost host(text);
  if (!host.ok()) return false;
  h->SetString(host);
  return true;
}

// The text is taken before the host makes anything, so nothing of the host's is pending when
// lua_tolstring raises, or when its conversion for the host finds no memory.
// Answers whether the holder took a value: false for a text that the host reads as no decimal.
bool StoreDecimalText(IPB_Session* s, lua_State* L, IPB_Value* h, int pos) {
  const char* text = ToText(L, pos, nullptr);
  bool taken = true;
  if (text == nullptr)
    h->SetToNull();
  else if (!SetDecimalText(s, h, text, &taken))
    failure::RaiseOutOfMemory(L);
  return taken;
}

void StoreDecimal(IPB_Session* s, lua_State* L, IPB_Value* h, int pos) {
  StoreDecimalText(s, L, h, pos);
}

void StoreString(IPB_Session*, lua_State* L, IPB_Value* h, int pos) {
  const char* text = ToText(L, pos, nullptr);
  if (text == nullptr)
    h->SetToNull();
  else if (!SetStringText(h, text))
    failure::RaiseOutOfMemory(L);
}

// A table stands for the object in its `_pbobject`; anything else is stored as text.
void StoreAny(IPB_Session* s, lua_State* L, IPB_Value* h, int pos) {
  if (Present(L, pos) && lua_type(L, pos) == LUA_TTABLE)
    h->SetObject(ObjectIn(L, pos));
  else
    StoreString(s, L, h, pos);
}

void StoreUint(IPB_Session*, lua_State* L, IPB_Value* h, int pos) {
  h->SetUint(static_cast<pbuint>(ToInteger(L, pos)));
}

void StoreUlong(IPB_Session*, lua_State* L, IPB_Value* h, int pos) {
  h->SetUlong(static_cast<pbulong>(ToInteger(L, pos)));
}

// The most bytes a blob holds: its length is a long.
const size_t kBlobMost = 0x7FFFFFFF;

// The data at pos, as many bytes as the integer at pos + 1 says: its low 32 bits, as a long,
// clamped to the text.
void StoreBlob(IPB_Session* s, lua_State* L, IPB_Value* h, int pos) {
  size_t len = 0;
  const char* data = ToText(L, pos, &len);
  if (data == nullptr) {
    h->SetToNull();
    return;
  }
  pblong want = Low32(ToInteger(L, pos + 1));
  pblong limit = static_cast<pblong>(len > kBlobMost ? kBlobMost : len);
  pblong length = want < 0 ? 0 : want > limit ? limit : want;
  h->SetBlob(s->NewBlob(data, length));
}

// The whole string at pos, a zero byte and all; a longer one than a blob holds does not fit.
bool StoreWholeBlob(IPB_Session* s, lua_State* L, IPB_Value* h, int pos) {
  size_t len = 0;
  const char* data = lua_tolstring(L, pos, &len);
  if (len > kBlobMost) return false;
  h->SetBlob(s->NewBlob(data, static_cast<pblong>(len)));
  return true;
}

typedef bool (*Parser)(const char* text, Moment* m);

// What the text at pos gives a date, time or datetime holder.
enum class Moments { kNull, kMoment, kNone };

// The text at pos as a moment; the holder is made null when there is no text.
Moments TakeMoment(lua_State* L, IPB_Value* h, int pos, Parser parse, Moment* m) {
  const char* text = ToText(L, pos, nullptr);
  if (text == nullptr) {
    h->SetToNull();
    return Moments::kNull;
  }
  return parse(text, m) ? Moments::kMoment : Moments::kNone;
}

// Each answers whether the holder took a value: false for a text in no form, and for a moment
// that the host refuses.
bool StoreDateText(IPB_Session* s, lua_State* L, IPB_Value* h, int pos) {
  Moment m;
  Moments taken = TakeMoment(L, h, pos, ParseDateText, &m);
  if (taken != Moments::kMoment) return taken == Moments::kNull;
  pbdate v = s->NewDate();
  if (s->SetDate(v, static_cast<pbint>(m.year), static_cast<pbint>(m.month),
                 static_cast<pbint>(m.day)) != PBX_OK)
    return false;
  h->SetDate(v);
  return true;
}

bool StoreTimeText(IPB_Session* s, lua_State* L, IPB_Value* h, int pos) {
  Moment m;
  Moments taken = TakeMoment(L, h, pos, ParseTimeText, &m);
  if (taken != Moments::kMoment) return taken == Moments::kNull;
  pbtime v = s->NewTime();
  if (s->SetTime(v, static_cast<pbint>(m.hour), static_cast<pbint>(m.minute), m.second) !=
      PBX_OK)
    return false;
  h->SetTime(v);
  return true;
}

bool StoreDateTimeText(IPB_Session* s, lua_State* L, IPB_Value* h, int pos) {
  Moment m;
  Moments taken = TakeMoment(L, h, pos, ParseDateTimeText, &m);
  if (taken != Moments::kMoment) return taken == Moments::kNull;
  pbdatetime v = s->NewDateTime();
  if (s->SetDateTime(v, static_cast<pbint>(m.year), static_cast<pbint>(m.month),
                     static_cast<pbint>(m.day), static_cast<pbint>(m.hour),
                     static_cast<pbint>(m.minute), m.second) != PBX_OK)
    return false;
  h->SetDateTime(v);
  return true;
}

void StoreDate(IPB_Session* s, lua_State* L, IPB_Value* h, int pos) {
  StoreDateText(s, L, h, pos);
}

void StoreTime(IPB_Session* s, lua_State* L, IPB_Value* h, int pos) {
  StoreTimeText(s, L, h, pos);
}

void StoreDateTime(IPB_Session* s, lua_State* L, IPB_Value* h, int pos) {
  StoreDateTimeText(s, L, h, pos);
}

void StoreChar(IPB_Session*, lua_State* L, IPB_Value* h, int pos) {
  h->SetChar(static_cast<pbchar>(ToInteger(L, pos)));
}

void StoreLongLong(IPB_Session*, lua_State* L, IPB_Value* h, int pos) {
  h->SetLongLong(static_cast<pblonglong>(ToInteger(L, pos)));
}

void StoreByte(IPB_Session*, lua_State* L, IPB_Value* h, int pos) {
  h->SetByte(static_cast<pbbyte>(ToInteger(L, pos)));
}

// An object holder takes the null object; the Lua value is not read.
void StoreNullObject(IPB_Session*, lua_State*, IPB_Value* h, int) { h->SetObject(nullptr); }

// An enumerated value is a long wherever it is: in a variable and in a holder.
void PushEnum(IPB_Session* s, lua_State* L, IPB_Value* h) { PushLong<IPB_Value>(s, L, h); }

void StoreEnum(IPB_Session* s, lua_State* L, IPB_Value* h, int pos) {
  StoreLong<IPB_Value>(s, L, h, pos);
}

}  // namespace

// ---- The table ----------------------------------------------------------------------------

using F = Fit;
const lua_Integer kNoRange = 0;

const Conversion conversion::kNone = {nullptr, nullptr, false, false, nullptr,
                                      F::kAnything, kNoRange, kNoRange, "a value"};
const Conversion conversion::kObject = {PushObject, StoreNullObject, false, false, nullptr,
                                        F::kAnything, kNoRange, kNoRange, "an object"};
const Conversion conversion::kEnum = {PushEnum, StoreEnum, false, false, nullptr,
                                      F::kInteger, INT32_MIN, INT32_MAX,
                                      "an enumerated value"};

// Indexed by type code. Rows of kNone name no type. A conversion that makes a Lua string or
// reads a Lua value as text (or through metamethods) may raise; the numeric ones never do.
const Conversion conversion::kByType[conversion::kTypeCount] = {
    kNone,  // 0
    {PushInt<IPB_Value>, StoreInt<IPB_Value>, false, false, nullptr,  // 1
     F::kInteger, INT16_MIN, INT16_MAX, "an int"},
    {PushLong<IPB_Value>, StoreLong<IPB_Value>, false, false, nullptr,  // 2
     F::kInteger, INT32_MIN, INT32_MAX, "a long"},
    {PushReal, StoreReal, false, false, nullptr,  // 3
     F::kReal, kNoRange, kNoRange, "a real"},
    {PushDouble<IPB_Value>, StoreDouble<IPB_Value>, false, false, nullptr,  // 4
     F::kNumber, kNoRange, kNoRange, "a double"},
    {PushDecimal, StoreDecimal, true, true, StoreDecimalText,  // 5
     F::kDecimal, kNoRange, kNoRange, "a decimal"},
    {PushString, StoreString, true, true, nullptr,  // 6
     F::kText, kNoRange, kNoRange, "a string"},
    {PushBool<IPB_Value>, StoreBool<IPB_Value>, false, false, nullptr,  // 7
     F::kBoolean, kNoRange, kNoRange, "a boolean"},
    {PushAny, StoreAny, false, true, nullptr,  // 8
     F::kAnything, kNoRange, kNoRange, "an any"},
    {PushUint, StoreUint, false, false, nullptr,  // 9
     F::kInteger, 0, UINT16_MAX, "a uint"},
    {PushUlong, StoreUlong, false, false, nullptr,  // 10
     F::kInteger, 0, UINT32_MAX, "a ulong"},
    {PushBlob, StoreBlob, true, true, StoreWholeBlob,  // 11
     F::kText, kNoRange, kNoRange, "a blob"},
    {PushDate, StoreDate, true, true, StoreDateText,  // 12
     F::kMoment, kNoRange, kNoRange, "a date ('YYYY-MM-DD')"},
    {PushTime, StoreTime, true, true, StoreTimeText,  // 13
     F::kMoment, kNoRange, kNoRange, "a time ('HH:MM:SS')"},
    {PushDateTime, StoreDateTime, true, true, StoreDateTimeText,  // 14
     F::kMoment, kNoRange, kNoRange, "a datetime ('YYYY-MM-DD HH:MM:SS')"},
    kNone,  // 15
    kNone,  // 16
    kNone,  // 17
    {PushChar, StoreChar, false, false, nullptr,  // 18
     F::kInteger, 0, UINT16_MAX, "a char (a character code)"},
    kNone,  // 19
    {PushLongLong, StoreLongLong, false, false, nullptr,  // 20
     F::kInteger, INT64_MIN, INT64_MAX, "a longlong"},
    {PushByte, StoreByte, false, false, nullptr,  // 21
     F::kInteger, 0, UINT8_MAX, "a byte"},
};

void PushValueToLua(IPB_Session* session, lua_State* L, IPB_Value* holder) {
  PushConverted(ProbeHolder(holder), session, L, holder);
}

void SetValueFromLua(IPB_Session* session, lua_State* L, IPB_Value* holder, int pos) {
  StoreConverted(ProbeHolder(holder), session, L, holder, pos);
}

// The form, and fields in their ranges (a day the month does not have is the host's to
// refuse).
bool IsMomentText(pbuint type, const char* text) {
  Moment m = {2000, 1, 1, 0, 0, 0};
  bool form = false;
  switch (type) {
    case pbvalue_date: form = ParseDateText(text, &m); break;
    case pbvalue_time: form = ParseTimeText(text, &m); break;
    case pbvalue_datetime: form = ParseDateTimeText(text, &m); break;
    default: return false;
  }
  return form && m.month >= 1 && m.month <= 12 && m.day >= 1 && m.day <= 31 && m.hour <= 23 &&
         m.minute <= 59 && m.second < 60;
}
