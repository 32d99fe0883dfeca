#include "platform/FileMask.h"

#include "platform/Text.h"

#include <string>

namespace ks {

namespace {

// Matches a "[...]" set at mask[i] (i on the "["); sets `next` past the "]".
// False with next = npos when the set is not closed (then "[" is a plain character).
bool matchSet(std::string_view mask, size_t i, char c, size_t& next) {
  size_t j = i + 1;
  bool negate = j < mask.size() && mask[j] == '!';
  if (negate) ++j;
  size_t first = j;
  bool hit = false;
  for (; j < mask.size(); ++j) {
    if (mask[j] == ']' && j > first) {
      next = j + 1;
      return hit != negate;
    }
    if (j + 2 < mask.size() && mask[j + 1] == '-' && mask[j + 2] != ']') {
      unsigned char lo = static_cast<unsigned char>(cpLower(mask[j]));
      unsigned char hi = static_cast<unsigned char>(cpLower(mask[j + 2]));
      unsigned char lc = static_cast<unsigned char>(c);
      if (lo <= lc && lc <= hi) hit = true;
      j += 2;
    } else if (cpLower(mask[j]) == c) {
      hit = true;
    }
  }
  next = std::string::npos;
  return false;
}

bool match(std::string_view n, std::string_view m) {
  size_t ni = 0, mi = 0;
  size_t starM = std::string::npos, starN = 0;
  while (ni < n.size()) {
    if (mi < m.size()) {
      char mc = m[mi];
      if (mc == '*') {
        starM = mi++;
        starN = ni;
        continue;
      }
      if (mc == '?') {
        ++ni;
        ++mi;
        continue;
      }
      if (mc == '[') {
        size_t next = 0;
        bool hit = matchSet(m, mi, n[ni], next);
        if (next != std::string::npos) {
          if (hit) {
            ++ni;
            mi = next;
            continue;
          }
        } else if (n[ni] == '[') {
          ++ni;
          ++mi;
          continue;
        }
      } else if (cpLower(mc) == n[ni]) {
        ++ni;
        ++mi;
        continue;
      }
    }
    if (starM == std::string::npos) return false;
    mi = starM + 1;
    ni = ++starN;
  }
  while (mi < m.size() && m[mi] == '*') ++mi;
  return mi == m.size();
}

} // namespace

bool matchesMask(std::string_view name, std::string_view mask) {
  // Folded through Windows-1250, one byte a character, so "?" takes one letter.
  std::string n = cpLowerStr(utf8ToCp1250(name));
  std::string m = utf8ToCp1250(mask);
  return match(n, m);
}

} // namespace ks
