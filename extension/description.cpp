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
  for (const auto& row : nlua::kMethodTable) n += Length(row.declaration) + 1;
  return n;
}

constexpr std::size_t kLength = DescriptionLength();

struct Text {
  char bytes[kLength + 1];
};

constexpr std::size_t Append(Text& t, std::size_t at, const char* s) {
  while (*s) t.bytes[at++] = *s++;
  return at;
}

constexpr Text Build() {
  Text t{};
  std::size_t at = Append(t, 0, kHeader);
  for (const auto& row : nlua::kMethodTable) {
    at = Append(t, at, row.declaration);
    t.bytes[at++] = '\n';
  }
  at = Append(t, at, kFooter);
  t.bytes[at] = '\0';
  return t;
}

constexpr Text kDescription = Build();

static_assert(kLength == 1548, "the class description is 1548 bytes");

}  // namespace

const char* ClassDescription() { return kDescription.bytes; }

}  // namespace extension
