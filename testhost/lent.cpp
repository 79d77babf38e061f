// Lent texts: what GetDecimalString and the date and time text slots lend, until given back.
#include <cstring>

#include "testhost/impl.h"

namespace testhost {

const pbtchar kEmptyText[] = {0};

LPCTSTR LentTexts::lend(const std::string& utf8, const char* lender) {
  HostString host = ToHostText(utf8);
  std::unique_ptr<pbtchar[]> copy(new pbtchar[host.size() + 1]);
  std::memcpy(copy.get(), host.c_str(), (host.size() + 1) * sizeof(pbtchar));
  LPCTSTR p = copy.get();
  lent_[p] = Loan{std::move(copy), lender};
  return p;
}

std::string LentTexts::takeBack(LPCTSTR text, const char* releaser, const char* lender) {
  if (text == kEmptyText) return "";  // what a lending slot gave for a bad handle
  if (text == nullptr) return std::string(releaser) + ": null text";
  auto it = lent_.find(text);
  if (it == lent_.end())
    return std::string(releaser) + ": a text that is not lent (released twice, or never lent)";
  std::string why = std::strcmp(it->second.lender, lender) == 0
                        ? std::string()
                        : std::string(releaser) + " of a text lent by " + it->second.lender;
  lent_.erase(it);
  return why;
}

void LentTexts::account(std::string& out) const {
  for (const auto& t : lent_) {
    std::string text = ModelText(t.first);
    out += "text " + Quoted(text.c_str(), text.size()) + " from " + t.second.lender +
           " not released\n";
  }
}

}  // namespace testhost
