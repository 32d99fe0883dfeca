// The rich-text label: its layout as drawing runs over a fixed-width fake
// metric, its text properties, and real painting with DejaVu Sans.
#include "ui/uBWLabel.h"

#include <gtest/gtest.h>

#include <QImage>

using namespace ksui;

namespace {

// Every character 10 wide in any style; lines 20 high.
class FixedMetrics : public TBWMetrics {
public:
  // Widths count UTF-16 code units and ignore style, so "Jeśli" is 50 wide and bold or italic text
  // is no wider than plain text.
  int TextWidth(const QString& t, const TBWStyle&) override { return 10 * static_cast<int>(t.size()); }
  int LineHeight(const TBWStyle&) override { return 20; }
};

constexpr TBWRgb kBlack{0, 0, 0}, kMaroon{128, 0, 0}, kBlue{0, 0, 255}, kRed{255, 0, 0};

// Each letter in style sets one flag on the expected run: "bu" gives bold and underlined, not
// italic. The colour defaults to black.
TBWRun R(int x, int y, const char* t, const char* style = "", TBWRgb c = kBlack) {
  QString s = QString::fromLatin1(style);
  return {x, y, QString::fromUtf8(t), s.contains('b'), s.contains('i'), s.contains('u'), c};
}

// The default width of 1000 keeps the short markup cases on one line. A fresh FixedMetrics is made
// for each call.
TBWLayout Lay(const QStringList& lines, int width = 1000, bool wrap = true, bool autoSize = true) {
  TBWLayoutInput in;
  in.lines = lines;
  in.width = width;
  in.wordWrap = wrap;
  in.autoSize = autoSize;
  FixedMetrics m;
  return BWLayout(in, m);
}

// Runs are turned into one string so that a failed comparison prints the whole list, for example
// "{0,0,'a',,0.0.0} ".
std::string Show(const std::vector<TBWRun>& runs) {
  std::string s;
  for (const auto& r : runs)
    s += "{" + std::to_string(r.x) + "," + std::to_string(r.y) + ",'" + r.text.toStdString() + "'," + (r.bold ? "b" : "") +
         (r.italic ? "i" : "") + (r.underline ? "u" : "") + "," + std::to_string(r.colour.r) + "." +
         std::to_string(r.colour.g) + "." + std::to_string(r.colour.b) + "} ";
  return s;
}

} // namespace

// Traced from the cases: <plain> clears both bold and colour. A www or @ word starts one character
// width (10) to the right. A closing </i> adds 10 to x, so "b" lands at 20 rather than 10. The
// leading '.', '_' and ',' markers are dropped from the drawn text. An empty line draws nothing,
// and a line's leading space is not drawn.
TEST(BWLabelLayout, MarkupAndWordRules) {
  struct Case {
    const char* name;
    QStringList lines;
    std::vector<TBWRun> runs;
  } cases[] = {
      {"bold maroon then plain", {"<b><color:clMaroon>Uwaga!<plain> Jeśli"},
       {R(0, 0, "Uwaga!", "b", kMaroon), R(60, 0, " "), R(70, 0, "Jeśli")}},
      {"colour tag in capitals", {"<COLOR:CLRED>x</COLOR>y"}, {R(0, 0, "x", "", kRed), R(10, 0, "y")}},
      {"unknown tag drawn as typed", {"a <x> b"}, {R(0, 0, "a"), R(10, 0, " "), R(20, 0, "<x>"), R(50, 0, " "), R(60, 0, "b")}},
      {"empty tag drawn as typed", {"<>"}, {R(0, 0, "<>")}},
      {"quoted literal in lower case", {"<\"AbC\">"}, {R(0, 0, "abc")}},
      {"quotes keep a tag out", {"\"<b>\" ok"}, {R(0, 0, "\"<b>\""), R(50, 0, " "), R(60, 0, "ok")}},
      {"www word underlined blue and shifted", {"www.x.pl a"},
       {R(10, 0, "www.x.pl", "u", kBlue), R(90, 0, " "), R(100, 0, "a")}},
      {"@ word underlined blue and shifted", {"<i>a@b"}, {R(10, 0, "a@b", "u", kBlue)}},
      {"dot name bold", {".name"}, {R(0, 0, "name", "b")}},
      {"dot alone plain", {"."}, {R(0, 0, ".")}},
      {"dot underscore bold underlined", {"._name x"}, {R(0, 0, "name", "bu"), R(40, 0, " "), R(50, 0, "x")}},
      {"comma italic", {",kursywa"}, {R(0, 0, "kursywa", "i")}},
      {"closing italic moves x", {"<i>a</i>b"}, {R(0, 0, "a", "i"), R(20, 0, "b")}},
      {"lines and a leading space", {"a", " b", ""}, {R(0, 0, "a"), R(0, 20, "b")}},
  };
  for (const auto& c : cases) {
    TBWLayout l = Lay(c.lines);
    EXPECT_EQ(Show(l.runs), Show(c.runs)) << c.name;
  }
}

// At width 60, "de" would end at 40 + 20 = 60, which reaches the width, so it wraps. At width 61
// it fits.
TEST(BWLabelLayout, WrappingAndAutoSize) {
  // "abc" 0..30, " " 30..40, "de" needs 40 + 20: wraps when that reaches the width.
  EXPECT_EQ(Show(Lay({"abc de"}, 60).runs), Show({R(0, 0, "abc"), R(30, 0, " "), R(0, 20, "de")}));
  EXPECT_EQ(Show(Lay({"abc de"}, 61).runs), Show({R(0, 0, "abc"), R(30, 0, " "), R(40, 0, "de")}));
  // The space that reaches the edge never starts the next line.
  EXPECT_EQ(Show(Lay({"abc de"}, 40).runs), Show({R(0, 0, "abc"), R(0, 20, "de")}));

  // At width 35, "aa" spans 0..20 and " " spans 20..30. "bb" would end at 50, so it wraps, and so
  // does "cc". That gives three lines of 20: the last run is at y 40 and the height is 60. With
  // wrapping on, no width is reported.
  TBWLayout three = Lay({"aa bb cc"}, 35);
  EXPECT_EQ(three.runs.back().y, 40);
  EXPECT_EQ(three.height, 60);
  EXPECT_FALSE(three.width);

  // With autoSize off, no height is reported.
  TBWLayout fixed = Lay({"aa bb cc"}, 35, true, false);
  EXPECT_FALSE(fixed.height);

  // Without wrapping everything stays on y 0. The width is 8 characters × 10 = 80, and the height
  // is one line of 20.
  TBWLayout noWrap = Lay({"aa bb cc"}, 35, false);
  EXPECT_EQ(noWrap.runs.back().y, 0);
  EXPECT_EQ(noWrap.width, 80);
  EXPECT_EQ(noWrap.height, 20);
  // An empty list and a single empty line report the same width.
  EXPECT_EQ(Lay({}, 35, false).width, 5);
  EXPECT_EQ(Lay({""}, 35, false).width, 5);
}

// Names match without regard to case. clBtnFace and clInfoText come from the given system colours,
// and unknown or empty names give black.
TEST(BWLabelLayout, Colours) {
  TBWSystemColours sys;
  sys.btnFace = {1, 2, 3};
  sys.infoText = {4, 5, 6};
  struct {
    const char* name;
    TBWRgb rgb;
  } cases[] = {{"clMaroon", kMaroon},       {"CLMAROON", kMaroon},          {"clmoneygreen", {192, 220, 192}},
               {"clSkyBlue", {166, 202, 240}}, {"clCream", {255, 251, 240}}, {"clMedGray", {160, 160, 164}},
               {"clDkGray", {128, 128, 128}}, {"clLtGray", {192, 192, 192}}, {"clBtnFace", {1, 2, 3}},
               {"clInfoText", {4, 5, 6}},    {"clNope", kBlack},             {"", kBlack}};
  for (const auto& c : cases) EXPECT_EQ(BWColourByName(c.name, sys), c.rgb) << c.name;
}

// Tags and word markers are removed, but a lone "." is kept. A marker that opens a line is kept
// too, as in ".first" and the second line ".b". An unclosed "<" drops the rest of the line.
TEST(BWLabelText, PureTextAndCaption) {
  struct {
    QStringList lines;
    const char* pure;
  } pure[] = {
      {{"<b>Uwaga!</b> tekst"}, "Uwaga! tekst"},
      {{"a .bold _u ,i"}, "a bold u i"},
      {{"a . b"}, "a . b"},
      {{".first"}, ".first"},
      {{"x <color:clRed>.y"}, "x y"},
      {{"a", ".b"}, "a\n.b"},
      {{"a<b"}, "a"},
  };
  for (const auto& c : pure) EXPECT_EQ(BWPureText(c.lines).toStdString(), c.pure) << c.lines.join('|').toStdString();

  struct {
    const char* caption;
    QStringList lines;
  } split[] = {{"a\r\rb", {"a", "", "b"}}, {"a\r\nb\n", {"a", "b"}}, {"a\n\nb", {"a", "", "b"}}, {"", {}}};
  for (const auto& c : split) EXPECT_EQ(BWSplitCaption(c.caption), c.lines) << c.caption;
  // Joining drops trailing empty lines.
  EXPECT_EQ(BWJoinCaption({"a", "b", "", ""}).toStdString(), "a\nb");

  TBWLabel l;
  EXPECT_EQ(l.size(), QSize(70, 35));
  EXPECT_EQ(l.Text(), QStringList{"TBWLabel"});
  EXPECT_TRUE(l.AutoSize());
  EXPECT_TRUE(l.WordWrap());
  EXPECT_TRUE(l.InternetAutoFormat());
  EXPECT_FALSE(l.Transparent());
  EXPECT_EQ(l.Color(), l.palette().color(QPalette::Button));
  // The caption splits into three lines: text, an empty line, then the maroon line. The trailing
  // "\r\n" adds nothing.
  l.SetCaption("Użytkownik: <b>Kuba</b>\r\r<color:clMaroon>koniec\r\n");
  EXPECT_EQ(l.Text().size(), 3);
  EXPECT_EQ(l.Caption().toStdString(), "Użytkownik: <b>Kuba</b>\n\n<color:clMaroon>koniec");
  EXPECT_EQ(l.PureText().toStdString(), "Użytkownik: Kuba\n\nkoniec");
  // Aligning the label turns AutoSize off.
  l.SetAlign(TAlign::alTop);
  EXPECT_FALSE(l.AutoSize());
}

// The default size is 70×35. alBottom puts y at 200 − 35 = 165, and at 65 after the resize.
// alRight puts x at 300 − 70 = 230, then 330.
TEST(BWLabelWidget, AlignPlacesTheLabelAndFollowsTheParent) {
  struct {
    TAlign align;
    QRect at300x200, at400x100;
  } cases[] = {
      {TAlign::alNone, {10, 20, 70, 35}, {10, 20, 70, 35}},
      {TAlign::alTop, {0, 0, 300, 35}, {0, 0, 400, 35}},
      {TAlign::alBottom, {0, 165, 300, 35}, {0, 65, 400, 35}},
      {TAlign::alLeft, {0, 0, 70, 200}, {0, 0, 70, 100}},
      {TAlign::alRight, {230, 0, 70, 200}, {330, 0, 70, 100}},
      {TAlign::alClient, {0, 0, 300, 200}, {0, 0, 400, 100}},
  };
  for (const auto& c : cases) {
    QWidget parent;
    parent.resize(300, 200);
    TBWLabel l(&parent);
    l.move(10, 20);
    l.SetAlign(c.align);
    parent.show(); // a hidden parent's resize reaches its filters only when shown
    EXPECT_EQ(l.geometry(), c.at300x200) << static_cast<int>(c.align);
    parent.resize(400, 100);
    EXPECT_EQ(l.geometry(), c.at400x100) << static_cast<int>(c.align);
  }
  // A label given a parent after its alignment follows the new parent.
  QWidget other;
  other.resize(120, 80);
  TBWLabel l;
  l.SetAlign(TAlign::alClient);
  // The alignment is applied to the new parent as soon as it is set, without a resize.
  l.setParent(&other);
  EXPECT_EQ(l.geometry(), QRect(0, 0, 120, 80));
}

// The width holds "aaaa aaaa" exactly, so the third word wraps and gives three lines.
TEST(BWLabelWidget, ThreeWrappedLinesAndOneHeightChangePerPaint) {
  TBWLabel l;
  QFont f(QStringLiteral("DejaVu Sans"));
  f.setPixelSize(13);
  l.setFont(f);
  QFontMetrics fm(f);
  const int w = fm.horizontalAdvance("aaaa"), s = fm.horizontalAdvance(" ");
  l.resize(2 * w + s, 10);
  l.SetText({"aaaa aaaa aaaa"});
  int calls = 0, reported = 0;
  l.OnHeightChange = [&](TBWLabel* self, int h) {
    EXPECT_EQ(self, &l);
    ++calls;
    reported = h;
  };
  // Rendering paints the label, and painting is what resizes it and calls OnHeightChange.
  QImage img(l.size(), QImage::Format_ARGB32);
  l.render(&img);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(reported, 3 * fm.height());
  EXPECT_EQ(l.height(), 3 * fm.height());
  QImage again(l.size(), QImage::Format_ARGB32);
  l.render(&again);
  // The handler is called on each paint, even when the height has not changed.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(l.height(), 3 * fm.height());
}

TEST(BWLabelWidget, PaintsMaroonReasonAndBlueUnderline) {
  TBWLabel l;
  QFont f(QStringLiteral("DejaVu Sans"));
  f.setPixelSize(13);
  l.setFont(f);
  // AutoSize is off so the painted image keeps the fixed 313×113 size.
  l.SetAutoSize(false);
  l.resize(313, 113);
  l.SetColor(Qt::white);
  l.SetCaption("Użytkownik: <b>Kuba</b>\r\rAplikacja: www.kestrin.pl\r\r<color:clMaroon>Dostęp do zasobu został zablokowany.");
  QImage img(l.size(), QImage::Format_RGB32);
  img.fill(Qt::green);
  l.PaintTo(&img, l.rect());
  const int lh = QFontMetrics(f).height();
  auto count = [&](int y0, int y1, auto pred) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = 0; x < img.width(); ++x) n += pred(QColor(img.pixel(x, y)));
    return n;
  };
  // The colour ranges are wide so that antialiased edge pixels still count.
  auto maroonish = [](QColor c) { return c.red() >= 96 && c.red() <= 160 && c.green() < 48 && c.blue() < 48; };
  auto blue = [](QColor c) { return c.blue() - c.red() > 80 && c.blue() - c.green() > 80; };
  EXPECT_GT(count(4 * lh, 5 * lh, maroonish), 20);
  EXPECT_EQ(count(0, 4 * lh, maroonish), 0);
  // The underline: a run of blue pixels in one row of the address's line.
  int longest = 0;
  for (int y = 2 * lh; y < 3 * lh; ++y) {
    int run = 0;
    for (int x = 0; x < img.width(); ++x) {
      run = blue(QColor(img.pixel(x, y))) ? run + 1 : 0;
      longest = std::max(longest, run);
    }
  }
  // A run longer than 60 blue pixels in one row can only be the underline, not glyph strokes.
  EXPECT_GT(longest, 60);
  // No green pixel is left, so SetColor's white covered the whole rectangle.
  EXPECT_EQ(count(0, img.height(), [](QColor c) { return c == QColor(Qt::green); }), 0); // background filled
}
