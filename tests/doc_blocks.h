// The Lua code blocks of the documentation, as a reader sees them: every fenced block opened by
// ```lua in README.md and docs/*.md. The line right before a fence may carry an HTML comment
// that the reader does not see:
//
//   <!-- not runnable -->      the block is deliberately not a program (a fragment, a template)
//   <!-- file: orders.lua -->  the block is the file of that name that the text talks about;
//                              the other blocks of its document run beside it
//
// Inside a block, `--> text` after a line that prints says what it prints; `…` (or `...`) in
// the text stands for any characters, white space next to it included, and runs of white
// space compare as one space.
#ifndef MOONBRIDGE_TESTS_DOC_BLOCKS_H
#define MOONBRIDGE_TESTS_DOC_BLOCKS_H

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace docs {

struct Block {
  std::string doc;     // relative to the source root: "docs/lua.md"
  int line = 0;        // of the opening fence, from 1
  std::string marker;  // the comment before the fence, without <!-- -->; "" for none
  std::string code;

  bool runnable() const { return marker.compare(0, 12, "not runnable") != 0; }
  // The name that a `file:` marker gives the block, or "".
  std::string fileName() const {
    return marker.compare(0, 5, "file:") == 0 ? Trim(marker.substr(5)) : std::string();
  }
  // "docs_lua_md_20": a name for tests and files.
  std::string label() const { return Label(doc + "_" + std::to_string(line)); }

  // The text with every character but letters and digits made '_'.
  static std::string Label(std::string s) {
    for (char& c : s)
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return s;
  }

  static std::string Trim(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
  }
};

// How GoogleTest names a block in its messages.
inline void PrintTo(const Block& b, std::ostream* os) { *os << b.doc << ":" << b.line; }

// The `--> text` comments of a block, in order.
inline std::vector<std::string> ExpectedOutput(const std::string& code) {
  std::vector<std::string> out;
  std::istringstream in(code);
  for (std::string line; std::getline(in, line);) {
    std::size_t at = line.find("--> ");
    if (at == std::string::npos || (at > 0 && !std::isspace(static_cast<unsigned char>(line[at - 1]))))
      continue;
    out.push_back(Block::Trim(line.substr(at + 4)));
  }
  return out;
}

// The comment text of a line that is nothing but an HTML comment, or "".
inline std::string MarkerOf(const std::string& line) {
  std::string t = Block::Trim(line);
  if (t.size() < 7 || t.compare(0, 4, "<!--") != 0 || t.compare(t.size() - 3, 3, "-->") != 0)
    return "";
  return Block::Trim(t.substr(4, t.size() - 7));
}

// The ```lua blocks of one Markdown text; `doc` names it in the blocks. A fence may be
// indented (inside a list); its indentation is taken off the block's lines.
inline std::vector<Block> LuaBlocks(const std::string& text, const std::string& doc) {
  std::vector<Block> blocks;
  std::istringstream in(text);
  std::string line, previous;
  int number = 0;
  Block* open = nullptr;
  std::size_t indent = 0;
  while (std::getline(in, line)) {
    ++number;
    std::string t = Block::Trim(line);
    if (open != nullptr) {
      if (t == "```") {
        open = nullptr;
      } else {
        std::size_t cut = std::min(indent, line.find_first_not_of(' ') == std::string::npos
                                               ? line.size()
                                               : line.find_first_not_of(' '));
        open->code += line.substr(cut) + "\n";
      }
    } else if (t == "```lua") {
      blocks.push_back(Block{doc, number, MarkerOf(previous), ""});
      open = &blocks.back();
      indent = line.find('`');
    }
    previous = line;
  }
  return blocks;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The documents whose blocks must run: README.md and docs/*.md, in name order.
inline std::vector<std::string> Documents(const std::string& root) {
  std::vector<std::string> docs = {"README.md"};
  std::vector<std::string> pages;
  for (const auto& e : std::filesystem::directory_iterator(root + "/docs"))
    if (e.path().extension() == ".md") pages.push_back("docs/" + e.path().filename().string());
  std::sort(pages.begin(), pages.end());
  docs.insert(docs.end(), pages.begin(), pages.end());
  return docs;
}

inline std::vector<Block> DocumentationBlocks(const std::string& root) {
  std::vector<Block> all;
  for (const std::string& doc : Documents(root)) {
    std::vector<Block> b = LuaBlocks(ReadFile(root + "/" + doc), doc);
    all.insert(all.end(), b.begin(), b.end());
  }
  return all;
}

// The block of `doc` that a `file:` marker names `name`; its code, or "" when there is none.
inline std::string FileBlock(const std::string& root, const std::string& doc,
                             const std::string& name) {
  for (const Block& b : LuaBlocks(ReadFile(root + "/" + doc), doc))
    if (b.fileName() == name) return b.code;
  return "";
}

// ---- Comparing output ---------------------------------------------------------------------

inline std::string Squeeze(const std::string& s) {
  std::string out;
  bool space = false;
  for (char c : Block::Trim(s)) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// The parts of an expected text between its wildcards (`…` or `...`), each without the white
// space next to a wildcard.
inline std::vector<std::string> Parts(const std::string& want) {
  const std::string kEllipsis = "\xE2\x80\xA6", kDots = "...";
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (;;) {
    std::size_t a = want.find(kEllipsis, from), d = want.find(kDots, from);
    std::size_t at = std::min(a, d);
    parts.push_back(want.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) break;
    from = at + (at == a ? kEllipsis.size() : kDots.size());
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string& p = parts[i];
    if (i + 1 < parts.size()) p.erase(p.find_last_not_of(' ') + 1);
    if (i > 0) p.erase(0, std::min(p.size(), p.find_first_not_of(' ')));
  }
  return parts;
}

// Whether a printed line is what `expected` says, a wildcard standing for any characters.
inline bool LineMatches(const std::string& printed, const std::string& expected) {
  std::string line = Squeeze(printed);
  std::vector<std::string> parts = Parts(Squeeze(expected));
  if (parts.size() == 1) return line == parts[0];
  const std::string& first = parts.front();
  const std::string& last = parts.back();
  if (line.size() < first.size() + last.size() || line.compare(0, first.size(), first) != 0 ||
      line.compare(line.size() - last.size(), last.size(), last) != 0)
    return false;
  std::size_t pos = first.size();
  std::size_t end = line.size() - last.size();
  for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
    pos = line.find(parts[i], pos);
    if (pos == std::string::npos || pos + parts[i].size() > end) return false;
    pos += parts[i].size();
  }
  return true;
}

// Whether the output holds a line for each expected text, in that order (other lines may come
// between). *missing receives the first expected text that found no line.
inline bool OutputShows(const std::string& output, const std::vector<std::string>& expected,
                        std::string* missing) {
  std::istringstream in(output);
  std::string line;
  for (const std::string& want : expected) {
    bool found = false;
    while (!found && std::getline(in, line)) found = LineMatches(line, want);
    if (!found) {
      if (missing) *missing = want;
      return false;
    }
  }
  return true;
}

}  // namespace docs

#endif
