/*
 * Assembles the class description at compile time from a header, the method table's declarations
 * and a footer. One pass measures the text to size the buffer, a second fills it, so both must
 * count alike.
 */
#include "extension/description.h"

#include "nlua/method_table.h"

namespace extension {

namespace {

constexpr char kHeader[] = "class n_lua from nonvisualobject\n";
constexpr char kFooter[] = "end class\n";

constexpr std::size_t Length(const char* s) {
  std::size_t n = 0;
  while (s[n]) ++n;
  return n;
}

constexpr std::size_t DescriptionLength() {
  std::size_t n = Length(kHeader) + Length(kFooter);
  // The extra 1 is the line feed that Build adds; header and footer contain their own.
  for (const auto& row : nlua::kMethodTable) n += Length(row.declaration) + 1;
  return n;
}

constexpr std::size_t kLength = DescriptionLength();

// In the host's text type: each character of the description is ASCII, so it is its own code
// unit in either mode.
struct Text {
  pbtchar units[kLength + 1];
};

constexpr std::size_t Append(Text& t, std::size_t at, const char* s) {
  while (*s) t.units[at++] = static_cast<pbtchar>(*s++);
  return at;
}

// Without the cast, a signed char holding 0xC3 would compare as -61 and pass.
constexpr bool IsAscii(const char* s) {
  while (*s)
    if (static_cast<unsigned char>(*s++) >= 0x80) return false;
  return true;
}

constexpr bool AllAscii() {
  if (!IsAscii(kHeader) || !IsAscii(kFooter)) return false;
  for (const auto& row : nlua::kMethodTable)
    if (!IsAscii(row.declaration)) return false;
  return true;
}

static_assert(AllAscii(), "the class description is ASCII");

constexpr Text Build() {
  Text t{};
  std::size_t at = Append(t, 0, kHeader);
  for (const auto& row : nlua::kMethodTable) {
    at = Append(t, at, row.declaration);
    t.units[at++] = '\n';
  }
  at = Append(t, at, kFooter);
  // Here at equals kLength, the spare last unit; overrunning the array would not compile.
  t.units[at] = '\0';
  return t;
}

constexpr Text kDescription = Build();

// Excludes the terminator; changing the total length of the declarations breaks the build here.
static_assert(kLength == 1548, "the class description is 1548 characters");

}  // namespace

LPCTSTR ClassDescription() { return kDescription.units; }

}  // namespace extension
