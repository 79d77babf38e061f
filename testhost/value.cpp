// Values of the model, their conversions and their text forms.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "testhost/impl.h"

namespace testhost {

namespace {

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

pblonglong MicrosOf(double second) { return std::llround(second * 1e6); }

// The double's integral part as an integer; NaN gives 0, out-of-range values saturate.
pblonglong Truncate(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<pblonglong>(d);
}

// A whole text that is a number: an integer when it reads as one, else a float.
bool ParseNumber(const std::string& text, bool* integral, pblonglong* i, double* d) {
  if (text.empty()) return false;
  const char* s = text.c_str();
  char* end = nullptr;
  long long ll = std::strtoll(s, &end, 10);
  if (*end == '\0' && end != s) {
    *integral = true;
    *i = ll;
    return true;
  }
  double x = std::strtod(s, &end);
  if (*end != '\0' || end == s) return false;
  *integral = false;
  *d = x;
  return true;
}

bool Digits(const char*& s) {
  const char* start = s;
  while (*s >= '0' && *s <= '9') ++s;
  return s != start;
}

// "DD" style fixed-width field at s; advances s.
bool Field(const char*& s, int width, int* out) {
  int v = 0;
  for (int k = 0; k < width; ++k, ++s) {
    if (*s < '0' || *s > '9') return false;
    v = v * 10 + (*s - '0');
  }
  *out = v;
  return true;
}

bool Expect(const char*& s, char c) {
  if (*s != c) return false;
  ++s;
  return true;
}

bool ParseDatePart(const char*& s, int* y, int* m, int* d) {
  return Field(s, 4, y) && Expect(s, '-') && Field(s, 2, m) && Expect(s, '-') && Field(s, 2, d) &&
         ValidDate(*y, *m, *d);
}

bool ParseTimePart(const char*& s, int* h, int* mi, pblonglong* micros) {
  int sec = 0;
  if (!(Field(s, 2, h) && Expect(s, ':') && Field(s, 2, mi) && Expect(s, ':') && Field(s, 2, &sec)))
    return false;
  pblonglong frac = 0;
  if (*s == '.') {
    ++s;
    int digits = 0;
    while (*s >= '0' && *s <= '9' && digits < 6) frac = frac * 10 + (*s++ - '0'), ++digits;
    if (digits == 0 || (*s >= '0' && *s <= '9')) return false;
    while (digits++ < 6) frac *= 10;
  }
  *micros = sec * 1000000LL + frac;
  return ValidTime(*h, *mi, *micros);
}

Value ToDate(const Value& v) {
  if (v.type() == pbvalue_datetime) return Value::Date(v.year(), v.month(), v.day());
  if (v.type() != pbvalue_string) return Value::Null(pbvalue_date);
  const std::string text = v.text();
  const char* s = text.c_str();
  int y, m, d;
  if (ParseDatePart(s, &y, &m, &d) && (*s == '\0' || *s == ' ')) return Value::Date(y, m, d);
  return Value::Null(pbvalue_date);
}

Value ToTime(const Value& v) {
  if (v.type() == pbvalue_datetime)
    return Value::Time(v.hour(), v.minute(), static_cast<double>(v.microseconds()) / 1e6);
  if (v.type() != pbvalue_string) return Value::Null(pbvalue_time);
  const std::string text = v.text();
  const char* s = text.c_str();
  int y, mo, d, h, mi;
  pblonglong us;
  const char* t = s;
  if (ParseDatePart(t, &y, &mo, &d) && Expect(t, ' ')) s = t;
  if (ParseTimePart(s, &h, &mi, &us) && *s == '\0')
    return Value::Time(h, mi, static_cast<double>(us) / 1e6);
  return Value::Null(pbvalue_time);
}

Value ToDateTime(const Value& v) {
  if (v.type() == pbvalue_date) return Value::DateTime(v.year(), v.month(), v.day(), 0, 0, 0);
  if (v.type() != pbvalue_string) return Value::Null(pbvalue_datetime);
  const std::string text = v.text();
  const char* s = text.c_str();
  int y, mo, d, h = 0, mi = 0;
  pblonglong us = 0;
  if (!ParseDatePart(s, &y, &mo, &d)) return Value::Null(pbvalue_datetime);
  if (*s == ' ') {
    ++s;
    if (!ParseTimePart(s, &h, &mi, &us)) return Value::Null(pbvalue_datetime);
  }
  if (*s != '\0') return Value::Null(pbvalue_datetime);
  return Value::DateTime(y, mo, d, h, mi, static_cast<double>(us) / 1e6);
}

// The value's text, for conversions to text-bearing types; false when it has none.
bool TextOf(const Value& v, std::string* out) {
  pbuint t = v.type();
  if (v.isEnum()) t = pbvalue_long;
  if (t == pbvalue_boolean) *out = v.boolean() ? "true" : "false";
  else if (IsIntegralType(t) || v.isEnum()) *out = std::to_string(v.integer());
  else if (t == pbvalue_real) *out = RealText(static_cast<pbreal>(v.number()));
  else if (t == pbvalue_double) *out = NumberText(v.number());
  else if (t == pbvalue_string || t == pbvalue_dec || t == pbvalue_blob) *out = v.text();
  else if (t == pbvalue_date) *out = DateText(v);
  else if (t == pbvalue_time) *out = TimeText(v);
  else if (t == pbvalue_datetime) *out = DateTimeText(v);
  else return false;
  return true;
}

Value ToIntegral(const Value& v, pbuint to) {
  pbuint t = v.isEnum() ? pbuint(pbvalue_long) : v.type();
  if (IsIntegralType(t)) return MakeIntegral(to, v.integer());
  if (IsFloatType(t)) return MakeIntegral(to, Truncate(v.number()));
  if (t == pbvalue_string || t == pbvalue_dec) {
    bool integral = false;
    pblonglong i = 0;
    double d = 0;
    if (!ParseNumber(v.text(), &integral, &i, &d)) return MakeIntegral(to, 0);
    return MakeIntegral(to, integral ? i : Truncate(d));
  }
  return MakeIntegral(to, 0);
}

Value ToFloat(const Value& v, pbuint to) {
  pbuint t = v.isEnum() ? pbuint(pbvalue_long) : v.type();
  double d = 0;
  if (IsIntegralType(t)) d = static_cast<double>(v.integer());
  else if (IsFloatType(t)) d = v.number();
  else if (t == pbvalue_string || t == pbvalue_dec) {
    bool integral = false;
    pblonglong i = 0;
    if (ParseNumber(v.text(), &integral, &i, &d) && integral) d = static_cast<double>(i);
  }
  return to == pbvalue_real ? Value::Real(static_cast<pbreal>(d)) : Value::Double(d);
}

}  // namespace

// ---- Value ----

Value::Value() = default;

Value Value::Int(pbint v) { return MakeIntegral(pbvalue_int, v); }
Value Value::Uint(pbuint v) { return MakeIntegral(pbvalue_uint, v); }
Value Value::Long(pblong v) { return MakeIntegral(pbvalue_long, v); }
Value Value::Ulong(pbulong v) { return MakeIntegral(pbvalue_ulong, v); }
Value Value::LongLong(pblonglong v) { return MakeIntegral(pbvalue_longlong, v); }
Value Value::Byte(pbbyte v) { return MakeIntegral(pbvalue_byte, v); }
Value Value::Char(pbchar v) { return MakeIntegral(pbvalue_char, v); }
Value Value::Bool(bool v) { return MakeIntegral(pbvalue_boolean, v ? 1 : 0); }
// Keeps the bits: a value converted to boolean becomes 0 or 1, but PowerBuilder may pass any
// nonzero 16-bit value as true.
Value Value::BoolBits(pbboolean bits) {
  Value v = Value::Bool(bits != 0);
  v.i_ = bits;
  return v;
}

Value Value::MakeNumber(pbuint type, pbdouble v) {
  Value r = Value::Null(type);
  r.null_ = false;
  r.d_ = v;
  return r;
}

Value Value::MakeText(pbuint type, std::string bytes) {
  Value r = Value::Null(type);
  r.null_ = false;
  r.s_ = std::move(bytes);
  return r;
}

Value Value::Real(pbreal v) { return MakeNumber(pbvalue_real, v); }

Value Value::Double(pbdouble v) { return MakeNumber(pbvalue_double, v); }

Value Value::Decimal(std::string text) { return MakeText(pbvalue_dec, std::move(text)); }

#if defined(MOONBRIDGE_UNICODE)
Value Value::String(std::string utf8) { return String(ToHostText(utf8)); }

Value Value::String(HostString units) {
#else
Value Value::String(std::string units) {
#endif
  Value r = Value::Null(pbvalue_string);
  r.null_ = false;
  r.units_ = std::move(units);
  return r;
}

std::string Value::text() const {
  return type_ == pbvalue_string ? ModelText(units_.data(), units_.size()) : s_;
}

Value Value::Blob(std::string bytes) { return MakeText(pbvalue_blob, std::move(bytes)); }

Value Value::Date(int year, int month, int day) {
  Value r = Value::Null(pbvalue_date);
  r.null_ = false;
  r.year_ = year;
  r.month_ = month;
  r.day_ = day;
  return r;
}

Value Value::Time(int hour, int minute, double second) {
  Value r = Value::Null(pbvalue_time);
  r.null_ = false;
  r.hour_ = hour;
  r.minute_ = minute;
  r.micros_ = MicrosOf(second);
  return r;
}

Value Value::DateTime(int year, int month, int day, int hour, int minute, double second) {
  Value r = Value::Null(pbvalue_datetime);
  r.null_ = false;
  r.year_ = year;
  r.month_ = month;
  r.day_ = day;
  r.hour_ = hour;
  r.minute_ = minute;
  r.micros_ = MicrosOf(second);
  return r;
}

Value Value::Null(pbuint type) {
  Value r;
  r.type_ = type;
  return r;
}

Value Value::Enum(pblong v) {
  Value r;
  r.kind_ = Kind::Enum;
  r.type_ = kEnumType;
  r.null_ = false;
  r.i_ = v;
  return r;
}

Value Value::NullEnum() {
  Value r;
  r.kind_ = Kind::Enum;
  r.type_ = kEnumType;
  return r;
}

Value Value::Object(pbobject obj) {
  Value r;
  r.kind_ = Kind::Object;
  r.null_ = obj == nullptr;
  r.obj_ = obj;
  return r;
}

Value Value::NullObject(pbobject left) {
  Value r = Object(nullptr);
  r.obj_ = left;
  return r;
}

Value Value::Array(pbuint elementType, std::vector<Value> items) {
  Value r;
  r.kind_ = Kind::Array;
  r.type_ = elementType;
  r.null_ = false;
  r.items_ = std::move(items);
  return r;
}

Value Value::ObjectArray(std::vector<Value> items, std::string itemClass) {
  Value r = Array(pbvalue_notype, std::move(items));
  r.s_ = std::move(itemClass);
  return r;
}

Value Value::BoundedArray(pbuint elementType, std::vector<Bound> bounds, std::vector<Value> items) {
  std::size_t count = 1;
  for (const Bound& b : bounds)
    count *= b.upper >= b.lower ? static_cast<std::size_t>(b.upper - b.lower + 1) : 0;
  items.resize(count, Initial(elementType));
  Value r = Array(elementType, std::move(items));
  r.bounded_ = true;
  r.bounds_ = std::move(bounds);
  return r;
}

Value Value::BoundedObjectArray(std::string itemClass, std::vector<Bound> bounds,
                                std::vector<Value> items) {
  Value r = BoundedArray(pbvalue_notype, std::move(bounds), std::move(items));
  r.s_ = std::move(itemClass);
  return r;
}

Value Value::Initial(pbuint type) {
  switch (type) {
    case pbvalue_notype: return NullObject();
    case pbvalue_any: return Value();
    case pbvalue_real: return Real(0);
    case pbvalue_double: return Double(0);
    case pbvalue_dec: return Decimal("0");
    case pbvalue_string: return String("");
    case pbvalue_blob: return Blob("");
    case pbvalue_date: return Date(1900, 1, 1);
    case pbvalue_time: return Time(0, 0, 0);
    case pbvalue_datetime: return DateTime(1900, 1, 1, 0, 0, 0);
    default: break;
  }
  return IsIntegralType(type) ? MakeIntegral(type, 0) : Null(type);
}

namespace {

// An array's shape as one comparable text: bounded or not, and its bounds.
std::string ShapeOf(const Value& v) {
  std::string out = v.bounded() ? "bounded" : "unbounded";
  for (const Value::Bound& b : v.bounds())
    out += ' ' + std::to_string(b.lower) + ':' + std::to_string(b.upper);
  return out;
}

}  // namespace

bool Value::operator==(const Value& o) const {
  if (kind_ != o.kind_ || type_ != o.type_ || null_ != o.null_) return false;
  if (null_) return true;
  switch (kind_) {
    case Kind::Enum: return i_ == o.i_;
    case Kind::Object: return obj_ == o.obj_;
    case Kind::Array: return items_ == o.items_ && ShapeOf(*this) == ShapeOf(o);
    case Kind::Simple: break;
  }
  if (IsIntegralType(type_)) return i_ == o.i_;
  if (IsFloatType(type_)) return d_ == o.d_ || (std::isnan(d_) && std::isnan(o.d_));
  if (type_ == pbvalue_string) return units_ == o.units_;
  if (type_ == pbvalue_dec || type_ == pbvalue_blob) return s_ == o.s_;
  return year_ == o.year_ && month_ == o.month_ && day_ == o.day_ && hour_ == o.hour_ &&
         minute_ == o.minute_ && micros_ == o.micros_;
}

std::string Value::str() const {
  if (kind_ == Kind::Object) {
    if (null_) return "null object";
    char buf[32];
    std::snprintf(buf, sizeof buf, "object %p", static_cast<const void*>(obj_));
    return buf;
  }
  if (kind_ == Kind::Enum) return null_ ? "null enum" : "enum " + std::to_string(i_);
  std::string type = TypeName(type_);
  if (kind_ == Kind::Array) {
    std::string out = type + "[";
    for (std::size_t k = 0; k < bounds_.size(); ++k)
      out += (k ? "," : "") + std::to_string(bounds_[k].lower) + " to " +
             std::to_string(bounds_[k].upper);
    out += "] {";
    for (std::size_t k = 0; k < items_.size(); ++k) out += (k ? ", " : "") + items_[k].str();
    return out + "}";
  }
  if (null_) return "null " + type;
  if (type_ == pbvalue_string) return type + " " + QuotedText(units_.data(), units_.size());
  if (type_ == pbvalue_blob) return type + " " + Quoted(s_.data(), s_.size());
  std::string text;
  if (!TextOf(*this, &text)) return type;
  return type + " " + text;
}

std::ostream& operator<<(std::ostream& os, const Value& v) { return os << v.str(); }

const char* TypeName(pbuint type) {
  switch (type) {
    case pbvalue_notype: return "notype";
    case pbvalue_int: return "int";
    case pbvalue_long: return "long";
    case pbvalue_real: return "real";
    case pbvalue_double: return "double";
    case pbvalue_dec: return "decimal";
    case pbvalue_string: return "string";
    case pbvalue_boolean: return "boolean";
    case pbvalue_any: return "any";
    case pbvalue_uint: return "uint";
    case pbvalue_ulong: return "ulong";
    case pbvalue_blob: return "blob";
    case pbvalue_date: return "date";
    case pbvalue_time: return "time";
    case pbvalue_datetime: return "datetime";
    case pbvalue_char: return "char";
    case pbvalue_longlong: return "longlong";
    case pbvalue_byte: return "byte";
    case kEnumType: return "enum";
    default: break;
  }
  static thread_local char buf[16];
  std::snprintf(buf, sizeof buf, "type%u", static_cast<unsigned>(type));
  return buf;
}

// ---- TypeSpec ----

Value TypeSpec::null() const {
  if (isArray) return Value::Array(type, {});
  if (isObject) return Value::NullObject();
  if (isEnum) return Value::NullEnum();
  return Value::Null(type);
}

TypeSpec TypeSpec::Of(const Value& v) {
  TypeSpec t;
  t.type = v.type();
  t.isObject = v.isObject();
  t.isArray = v.isArray();
  t.isEnum = v.isEnum();
  return t;
}

// ---- conversions ----

bool IsIntegralType(pbuint t) {
  switch (t) {
    case pbvalue_int: case pbvalue_uint: case pbvalue_long: case pbvalue_ulong:
    case pbvalue_longlong: case pbvalue_byte: case pbvalue_char: case pbvalue_boolean:
      return true;
    default:
      return false;
  }
}

bool IsFloatType(pbuint t) { return t == pbvalue_real || t == pbvalue_double; }

bool IsHandleType(pbuint t) {
  switch (t) {
    case pbvalue_dec: case pbvalue_string: case pbvalue_blob: case pbvalue_date:
    case pbvalue_time: case pbvalue_datetime:
      return true;
    default:
      return false;
  }
}

Value MakeIntegral(pbuint type, pblonglong x) {
  Value v = Value::Null(type);
  pblonglong w = x;
  switch (type) {
    case pbvalue_int: w = static_cast<pbint>(x); break;
    case pbvalue_uint: w = static_cast<pbuint>(x); break;
    case pbvalue_long: w = static_cast<pblong>(x); break;
    case pbvalue_ulong: w = static_cast<pbulong>(x); break;
    case pbvalue_byte: w = static_cast<pbbyte>(x); break;
    case pbvalue_char: w = static_cast<pbchar>(x); break;
    case pbvalue_boolean: w = x != 0; break;
    default: break;
  }
  v.null_ = false;
  v.i_ = w;
  return v;
}

Value Convert(const Value& v, pbuint to) {
  if (v.isNull() || v.isObject() || v.isArray()) return Value::Null(to);
  if (to == pbvalue_any) return v;
  if (IsIntegralType(to)) return ToIntegral(v, to);
  if (IsFloatType(to)) return ToFloat(v, to);
  if (to == pbvalue_date) return ToDate(v);
  if (to == pbvalue_time) return ToTime(v);
  if (to == pbvalue_datetime) return ToDateTime(v);
  std::string text;
  if (!TextOf(v, &text)) return Value::Null(to);
  if (to == pbvalue_string) return Value::String(ToHostText(text));
  if (to == pbvalue_blob) return Value::Blob(std::move(text));
  if (to == pbvalue_dec)
    return IsDecimalText(text.c_str()) ? Value::Decimal(std::move(text)) : Value::Null(to);
  return Value::Null(to);
}

// ---- text forms ----

bool IsDecimalText(const char* s) {
  if (s == nullptr) return false;
  if (*s == '+' || *s == '-') ++s;
  bool whole = Digits(s);
  bool fraction = false;
  if (*s == '.') {
    ++s;
    fraction = Digits(s);
  }
  if (!whole && !fraction) return false;
  if (*s == 'e' || *s == 'E') {
    ++s;
    if (*s == '+' || *s == '-') ++s;
    if (!Digits(s)) return false;
  }
  return *s == '\0';
}

bool ValidDate(int year, int month, int day) {
  return year >= 1000 && year <= 3000 && month >= 1 && month <= 12 && day >= 1 &&
         day <= DaysIn(year, month);
}

bool ValidTime(int hour, int minute, pblonglong micros) {
  return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && micros >= 0 &&
         micros < 60000000LL;
}

std::string DateText(const Value& v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", v.year(), v.month(), v.day());
  return buf;
}

std::string TimeText(const Value& v) {
  char buf[40];
  pblonglong us = v.microseconds();
  int sec = static_cast<int>(us / 1000000);
  int frac = static_cast<int>(us % 1000000);
  if (frac == 0)
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", v.hour(), v.minute(), sec);
  else
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%06d", v.hour(), v.minute(), sec, frac);
  return buf;
}

std::string DateTimeText(const Value& v) { return DateText(v) + " " + TimeText(v); }

std::string NumberText(pbdouble d) {
  char buf[40];
  for (int precision = 15; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  return buf;
}

std::string RealText(pbreal f) {
  char buf[40];
  for (int precision = 6; precision <= 9; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, static_cast<double>(f));
    if (std::strtof(buf, nullptr) == f) break;
  }
  return buf;
}

std::string Quoted(const char* text, std::size_t length) {
  std::string out = "\"";
  for (std::size_t k = 0; k < length; ++k) {
    unsigned char c = static_cast<unsigned char>(text[k]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02X", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

#if defined(MOONBRIDGE_UNICODE)
// ASCII as Quoted shows it, every other unit as \uXXXX.
std::string QuotedText(const pbtchar* text, std::size_t length) {
  std::string out = "\"";
  for (std::size_t k = 0; k < length; ++k) {
    char16_t u = static_cast<char16_t>(text[k]);
    if (u < 0x80) {
      char c = static_cast<char>(u);
      std::string one = Quoted(&c, 1);
      out += one.substr(1, one.size() - 2);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(u));
      out += buf;
    }
  }
  return out + "\"";
}
#else
std::string QuotedText(const pbtchar* text, std::size_t length) { return Quoted(text, length); }
#endif

}  // namespace testhost
