// The signature notation of GetMethodID and the declaration lines of a class description.
#include <cctype>
#include <cstring>

#include "testhost/impl.h"

namespace testhost {

namespace {

// Turns two text notations into the model's type descriptions: compact signature strings into a
// Signature, and class description lines into a Declaration. A signature is read left to right,
// result first and then parameters, with one shared position that each step leaves just past what
// it consumed. A declaration line is cut at its first opening and last closing parenthesis, then
// into words and comma-separated parameters. The parsing helpers return false with a reason, which
// ends up in the Signature itself or in the caller's optional error string.
struct Code {
  char letter;
  pbuint type;
};

const Code kCodes[] = {
    {'A', pbvalue_any},     {'B', pbvalue_boolean}, {'I', pbvalue_int},
    {'N', pbvalue_uint},    {'L', pbvalue_long},    {'U', pbvalue_ulong},
    {'K', pbvalue_longlong}, {'E', pbvalue_byte},   {'H', pbvalue_char},
    {'F', pbvalue_real},    {'D', pbvalue_double},  {'M', pbvalue_dec},
    {'S', pbvalue_string},  {'O', pbvalue_blob},    {'Y', pbvalue_date},
    {'T', pbvalue_time},    {'W', pbvalue_datetime},
};

bool SimpleCode(char c, pbuint* type) {
  for (const Code& k : kCodes)
    if (k.letter == c) {
      *type = k.type;
      return true;
    }
  return false;
}

// One type at text[pos]: a code, or C/X with a name ended by a dot, then an optional "[]".
bool ParseType(const std::string& text, std::size_t& pos, TypeSpec* out, std::string* error) {
  // On failure pos may already have moved, but *out is written only on success.
  if (pos >= text.size()) {
    *error = "a type code is missing at the end";
    return false;
  }
  char c = text[pos++];
  TypeSpec t;
  if (c == 'C' || c == 'X') {
    // For "Cwindow.L" with pos at 1 the dot is found at 7, so the name is "window" and pos becomes
    // 8, at the L. A dot right at pos would mean an empty name.
    std::size_t dot = text.find('.', pos);
    if (dot == std::string::npos || dot == pos) {
      *error = std::string("'") + c + "' needs a name ended by '.'";
      return false;
    }
    t.className = text.substr(pos, dot - pos);
    pos = dot + 1;
    // An object keeps the default type pbvalue_notype; only an enumerated value gets a type code
    // here.
    if (c == 'C') t.isObject = true;
    else t.isEnum = true, t.type = kEnumType;
  } else if (!SimpleCode(c, &t.type)) {
    *error = std::string("unknown type code '") + c + "'";
    return false;
  }
  // pos may equal the text's length here; compare then sees an empty piece and simply does not
  // match.
  if (text.compare(pos, 2, "[]") == 0) {
    t.isArray = true;
    pos += 2;
  }
  *out = t;
  return true;
}

// The constant false lets a caller record the reason and leave in one return statement.
bool Fail(Signature& s, std::string why) {
  s.valid = false;
  s.error = std::move(why);
  return false;
}

bool ParseResult(const std::string& text, std::size_t& pos, Signature& s) {
  if (text.empty()) return Fail(s, "the signature is empty");
  if (text[0] == 'Q') {
    pos = 1;
    s.hasResult = false;
    return true;
  }
  if (text[0] == 'R') return Fail(s, "a result cannot be passed by reference");
  std::string why;
  if (!ParseType(text, pos, &s.result, &why)) return Fail(s, "result: " + why);
  s.hasResult = true;
  return true;
}

bool ParseParams(const std::string& text, std::size_t& pos, Signature& s) {
  while (pos < text.size()) {
    SignatureParam p;
    if (text[pos] == 'R') {
      p.byRef = true;
      ++pos;
    }
    // Checked here so that a misplaced Q gets its own message instead of "unknown type code". A
    // lone R at the end passes this test and fails in ParseType as a missing code.
    if (pos < text.size() && text[pos] == 'Q') return Fail(s, "'Q' is a result code only");
    std::string why;
    if (!ParseType(text, pos, &p.type, &why))
      return Fail(s, "parameter " + std::to_string(s.params.size() + 1) + ": " + why);
    s.params.push_back(p);
  }
  return true;
}

// ---- declaration lines ----

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which bytes beyond ASCII can be.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  std::size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

// A type named in a declaration line; any unknown name is an object of that class.
TypeSpec NamedType(const std::string& name) {
  static const struct {
    const char* name;
    pbuint type;
  } kNames[] = {
      {"int", pbvalue_int},         {"integer", pbvalue_int},       {"uint", pbvalue_uint},
      {"long", pbvalue_long},       {"ulong", pbvalue_ulong},       {"longlong", pbvalue_longlong},
      {"byte", pbvalue_byte},       {"char", pbvalue_char},         {"real", pbvalue_real},
      {"double", pbvalue_double},   {"decimal", pbvalue_dec},       {"dec", pbvalue_dec},
      {"string", pbvalue_string},   {"boolean", pbvalue_boolean},   {"blob", pbvalue_blob},
      {"date", pbvalue_date},       {"time", pbvalue_time},         {"datetime", pbvalue_datetime},
      {"any", pbvalue_any},
  };
  TypeSpec t;
  std::string lower = Lower(name);
  for (const auto& k : kNames)
    if (lower == k.name) {
      t.type = k.type;
      return t;
    }
  // The class name is kept in lower case, unlike the names ParseType reads, which keep their
  // spelling.
  t.isObject = true;
  t.className = lower;
  return t;
}

bool Words(const std::string& text, std::vector<std::string>* out) {
  out->clear();
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t b = text.find_first_not_of(' ', pos);
    if (b == std::string::npos) break;
    std::size_t e = text.find(' ', b);
    if (e == std::string::npos) e = text.size();
    out->push_back(text.substr(b, e - b));
    pos = e;
  }
  return !out->empty();
}

bool ParseParam(const std::string& text, DeclParam* p, std::string* why) {
  std::vector<std::string> w;
  Words(text, &w);
  std::size_t k = 0;
  // k is the index of the type word: "long idx" gives 2 words with k = 0, "ref long value" 3 words
  // with k = 1. The match on "ref" is case-sensitive.
  if (!w.empty() && w[0] == "ref") p->byRef = true, k = 1;
  if (w.size() != k + 2) {
    *why = "parameter \"" + Trim(text) + "\" is not [ref] type name";
    return false;
  }
  p->type = NamedType(w[k]);
  p->name = w[k + 1];
  return true;
}

bool ParseParamList(const std::string& list, Declaration* d, std::string* why) {
  // A blank list means no parameters. Past this point an empty piece, as after a trailing comma,
  // has no words and fails in ParseParam.
  if (Trim(list).empty()) return true;
  std::size_t pos = 0;
  while (true) {
    std::size_t comma = list.find(',', pos);
    DeclParam p;
    if (!ParseParam(list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos),
                    &p, why))
      return false;
    d->params.push_back(p);
    if (comma == std::string::npos) return true;
    pos = comma + 1;
  }
}

bool SetError(std::string* error, std::string why) {
  if (error) *error = std::move(why);
  return false;
}

}  // namespace

Signature ParseSignature(const std::string& text) {
  Signature s;
  std::size_t pos = 0;
  // The order matters: ParseResult sets pos for ParseParams, which runs only if the result parsed.
  if (ParseResult(text, pos, s) && ParseParams(text, pos, s)) s.valid = true;
  return s;
}

bool ParseDeclaration(const std::string& line, Declaration* out, std::string* error) {
  Declaration d;
  d.line = line;
  std::size_t open = line.find('(');
  std::size_t close = line.rfind(')');
  // Only spaces may follow the last closing parenthesis.
  if (open == std::string::npos || close == std::string::npos || close < open ||
      !Trim(line.substr(close + 1)).empty())
    return SetError(error, "no parameter list in \"" + line + "\"");
  std::vector<std::string> head;
  Words(line.substr(0, open), &head);
  if (head.size() == 3 && head[0] == "function") {
    d.isFunction = true;
    d.result = NamedType(head[1]);
    d.name = head[2];
  } else if (head.size() == 2 && head[0] == "subroutine") {
    d.name = head[1];
  } else {
    return SetError(error, "\"" + line + "\" is not \"function type name(…)\" or "
                           "\"subroutine name(…)\"");
  }
  // A local reason is collected first because the caller's error pointer may be null, which
  // SetError checks.
  std::string why;
  if (!ParseParamList(line.substr(open + 1, close - open - 1), &d, &why))
    return SetError(error, why);
  *out = std::move(d);
  return true;
}

}  // namespace testhost
