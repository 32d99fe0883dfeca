/*
 * Turns a label's lines of inline markup into positioned text runs, using only a TBWMetrics for
 * widths and heights. BWLayout runs a one-shot Painter over the lines. RenderLine splits each line
 * into words and tags, Tag changes the current style or draws unknown tags as text, and DrawWord
 * applies word prefixes and link styling, wraps at the input width and records a run. The style
 * carries over from one line to the next, and Run finally reports the auto size.
 */
#include "ui/uBWLabelLayout.h"

#include <utility>

namespace ksui {

// The name is trimmed and lowercased, so " ClRed " gives 255,0,0. The fixed table is searched
// first, then the system colours, and anything else yields the zero colour, black.
TBWRgb BWColourByName(const QString& name, const TBWSystemColours& sys) {
  static const std::pair<const char*, TBWRgb> fixed[] = {
      {"clblack", {0, 0, 0}},         {"clmaroon", {128, 0, 0}},         {"clgreen", {0, 128, 0}},
      {"clolive", {128, 128, 0}},     {"clnavy", {0, 0, 128}},           {"clpurple", {128, 0, 128}},
      {"clteal", {0, 128, 128}},      {"clgray", {128, 128, 128}},       {"cldkgray", {128, 128, 128}},
      {"clsilver", {192, 192, 192}},  {"clltgray", {192, 192, 192}},     {"clred", {255, 0, 0}},
      {"cllime", {0, 255, 0}},        {"clyellow", {255, 255, 0}},       {"clblue", {0, 0, 255}},
      {"clfuchsia", {255, 0, 255}},   {"claqua", {0, 255, 255}},         {"clwhite", {255, 255, 255}},
      {"clmoneygreen", {192, 220, 192}}, {"clskyblue", {166, 202, 240}}, {"clcream", {255, 251, 240}},
      {"clmedgray", {160, 160, 164}},
  };
  const QString n = name.trimmed().toLower();
  for (const auto& [id, rgb] : fixed)
    if (n == QLatin1String(id)) return rgb;
  // Built on each call, because these values come from the caller's palette.
  const std::pair<const char*, TBWRgb> system[] = {
      {"clbtnface", sys.btnFace},     {"clbtntext", sys.btnText},   {"clwindow", sys.window},
      {"clwindowtext", sys.windowText}, {"clhighlight", sys.highlight}, {"clhighlighttext", sys.highlightText},
      {"clgraytext", sys.grayText},   {"clinfobk", sys.infoBk},     {"clinfotext", sys.infoText},
  };
  for (const auto& [id, rgb] : system)
    if (n == QLatin1String(id)) return rgb;
  return {};
}

namespace {

// One paint's drawing state and rules.
class Painter {
public:
  Painter(const TBWLayoutInput& in, TBWMetrics& m) : in_(in), m_(m), font_(in.font) {}

  // NewLine runs only between lines, so three lines move y down twice.
  TBWLayout Run() {
    for (qsizetype i = 0; i < in_.lines.size(); ++i) {
      RenderLine(in_.lines[i]);
      if (i + 1 < in_.lines.size()) NewLine();
    }
    // With wrapping, the height is the last line's y plus one line height: three unwrapped lines
    // at 16 give 32 + 16 = 48. Without wrapping, the width is the x reached on the final line, at
    // least 5.
    if (in_.autoSize) {
      if (in_.wordWrap) {
        out_.height = m_.LineHeight(font_) + y_;
      } else {
        out_.height = m_.LineHeight(font_);
        out_.width = x_ <= 0 ? 5 : x_;
      }
    }
    return std::move(out_);
  }

private:
  // Marking the line start drops a space that would begin the new line.
  void NewLine() {
    x_ = 0;
    y_ += m_.LineHeight(font_);
    lineStart_ = true;
  }

  void RenderLine(const QString& line) {
    // The appended CR flushes the last word through the whitespace branch.
    const QString s = line + QChar('\r');
    QString word;
    bool inTag = false, inQuotes = false;
    for (QChar c : s) {
      // Quotes are toggled before the tests, so a '<' or '>' inside quotes is ordinary text; the
      // quote itself stays in the word.
      if (c == QChar('"')) inQuotes = !inQuotes;
      if (c == QChar('<') && !inQuotes) {
        DrawWord(word);
        word = c;
        inTag = true;
      } else if (c == QChar('>') && !inQuotes && inTag) {
        word += c;
        Tag(word);
        word.clear();
        inTag = false;
      } else if ((c == QChar('\n') || c == QChar('\r') || c == QChar(' ')) && !inTag) {
        DrawWord(word);
        word.clear();
        if (c == QChar(' ')) DrawWord(QStringLiteral(" "));
      } else {
        word += c;
      }
    }
  }

  // The tag is lowercased and its brackets stripped. The name runs up to the first colon, and the
  // argument up to the next one: "<COLOR:clRed>" gives name "color" and argument "clred". A quoted
  // name such as <"AB"> draws ab in lowercase, while unknown tags are drawn as typed.
  void Tag(const QString& typed) {
    QString t = typed.toLower();
    if (t.startsWith('<')) t.remove(0, 1);
    if (t.endsWith('>')) t.chop(1);
    const qsizetype colon = t.indexOf(':');
    const QString name = colon < 0 ? t : t.left(colon);
    const QString arg = colon < 0 ? QString() : t.mid(colon + 1).section(':', 0, 0);
    if (name == "b") font_.bold = true;
    else if (name == "/b") font_.bold = false;
    else if (name == "i") font_.italic = true;
    else if (name == "/i") EndItalic();
    else if (name == "u") font_.underline = true;
    else if (name == "/u") font_.underline = false;
    else if (name == "color") font_.colour = BWColourByName(arg, in_.sys);
    else if (name == "/color") font_.colour = {};
    else if (name == "plain") font_ = TBWStyle{};
    else if (name.size() >= 2 && name.startsWith('"') && name.endsWith('"')) DrawWord(name.mid(1, name.size() - 2));
    else DrawWord(typed);
  }

  // Ending italics also moves x on by one space in the now upright style, for </i> and before link
  // words.
  void EndItalic() {
    font_.italic = false;
    x_ += m_.TextWidth(QStringLiteral(" "), font_);
  }

  void DrawWord(const QString& w) {
    if (w.isEmpty()) return;
    const bool space = w == QStringLiteral(" ");
    if (space && lineStart_) return;
    // A leading ',' makes the rest italic, '.' bold and '_' underlined, for that word only.
    // Prefixes stack: ".,x" draws x bold and italic. A lone "." is drawn as is.
    if (w.size() >= 2 && (w[0] == ',' || w[0] == '.' || w[0] == '_')) {
      const TBWStyle saved = font_;
      if (w[0] == ',') font_.italic = true;
      else if (w[0] == '.') font_.bold = true;
      else font_.underline = true;
      DrawWord(w.mid(1));
      font_ = saved;
      return;
    }
    std::optional<TBWStyle> saved;
    // A word containing '@' or "www" is drawn underlined in blue, without italics and after an
    // extra space. The saved style returns afterwards, but the extra space stays.
    if (w.contains('@') || w.contains(QStringLiteral("www"))) {
      saved = font_;
      EndItalic();
      font_.underline = true;
      font_.colour = {0, 0, 255};
    }
    const int width = m_.TextWidth(w, font_);
    // The test is >=, so an exact fit also wraps: at width 70, x 50 and a word 20 wide, the word
    // goes to x 0 on the next line.
    if (in_.wordWrap && x_ + width >= in_.width) {
      NewLine();
      // The space that would overflow ends the line instead of starting the next.
      if (space) return;
    }
    out_.runs.push_back({x_, y_, w, font_.bold, font_.italic, font_.underline, font_.colour});
    x_ += width;
    lineStart_ = false;
    if (saved) font_ = *saved;
  }

  const TBWLayoutInput& in_;
  TBWMetrics& m_;
  TBWStyle font_;
  int x_ = 0, y_ = 0;
  bool lineStart_ = false;
  TBWLayout out_;
};

} // namespace

TBWLayout BWLayout(const TBWLayoutInput& in, TBWMetrics& metrics) { return Painter(in, metrics).Run(); }

// Trailing breaks are dropped: ["a", "b", ""] becomes "a\nb".
QString BWJoinCaption(const QStringList& lines) {
  QString s = lines.join('\n');
  while (s.endsWith('\n') || s.endsWith('\r')) s.chop(1);
  return s;
}

// CR LF counts as one break. "a\r\nb\n" gives ["a", "b"], "a\n\nb" gives ["a", "", "b"], and an
// empty caption gives an empty list.
QStringList BWSplitCaption(const QString& caption) {
  QStringList out;
  QString cur;
  bool pending = false;
  for (qsizetype i = 0; i < caption.size(); ++i) {
    QChar c = caption[i];
    if (c == '\r' || c == '\n') {
      out << cur;
      cur.clear();
      pending = false;
      if (c == '\r' && i + 1 < caption.size() && caption[i + 1] == '\n') ++i;
    } else {
      cur += c;
      pending = true;
    }
  }
  if (pending) out << cur;
  return out;
}

// Removes tags first and markers second. "see .bold <b>x</b>" becomes "see .bold x" after the
// first pass and "see bold x" after the second. An unclosed '<' drops the rest of the text.
QString BWPureText(const QStringList& lines) {
  const QString all = lines.join('\n');
  QString noTags;
  bool inTag = false;
  for (QChar c : all) {
    if (inTag) {
      if (c == '>') inTag = false;
    } else if (c == '<') {
      inTag = true;
    } else {
      noTags += c;
    }
  }
  QString out;
  for (qsizetype i = 0; i < noTags.size(); ++i) {
    QChar c = noTags[i];
    const bool marker = c == ',' || c == '.' || c == '_';
    if (marker && i > 0 && noTags[i - 1] == ' ' && i + 1 < noTags.size() && noTags[i + 1] != ' ') continue;
    out += c;
  }
  return out;
}

} // namespace ksui
