// The rich-text label's layout, apart from painting: its lines and a small
// inline markup (<b>, <color:clMaroon>, ".bold", "_underlined", addresses)
// become drawing runs over a metrics interface, so that the rules are tested
// with a fixed-width fake and painted with QPainter by TBWLabel.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace ksui {

struct TBWRgb {
  int r = 0, g = 0, b = 0;
  bool operator==(const TBWRgb&) const = default;
};

// The canvas font's state that the markup changes.
struct TBWStyle {
  bool bold = false, italic = false, underline = false;
  TBWRgb colour;
  bool operator==(const TBWStyle&) const = default;
};

struct TBWRun {
  int x = 0, y = 0;
  QString text;
  bool bold = false, italic = false, underline = false;
  TBWRgb colour;
  bool operator==(const TBWRun&) const = default;
};

class TBWMetrics {
public:
  virtual ~TBWMetrics() = default;
  virtual int TextWidth(const QString& text, const TBWStyle& style) = 0;
  // The height of "Hg" in that style.
  virtual int LineHeight(const TBWStyle& style) = 0;
};

// The system colours, taken from the widget's palette.
struct TBWSystemColours {
  TBWRgb btnFace{240, 240, 240}, btnText, window{255, 255, 255}, windowText, highlight{0, 120, 215},
      highlightText{255, 255, 255}, grayText{109, 109, 109}, infoBk{255, 255, 225}, infoText;
};

// A colour identifier ("clMaroon", any letter case); anything unknown is black.
TBWRgb BWColourByName(const QString& name, const TBWSystemColours& sys = {});

struct TBWLayoutInput {
  QStringList lines;
  int width = 70;
  bool wordWrap = true;
  bool autoSize = true;
  TBWStyle font;
  TBWSystemColours sys;
};

struct TBWLayout {
  std::vector<TBWRun> runs;
  // The size AutoSize asks for after the last line (unset: keep).
  std::optional<int> height, width;
};

TBWLayout BWLayout(const TBWLayoutInput& in, TBWMetrics& metrics);

// Caption: the lines joined by line feeds, trailing CR and LF dropped; writing
// splits at CR LF, CR or LF (a final break makes no empty line).
QString BWJoinCaption(const QStringList& lines);
QStringList BWSplitCaption(const QString& caption);
// The text without markup: tags dropped, then every "," "." or "_" with a space
// before it and something other than a space after it.
QString BWPureText(const QStringList& lines);

} // namespace ksui
