// Chat HTML: composing from the editor's body, colours and the font style, encoding for notices, and the
// reduction of received HTML to the chat format.
#include "zavChatHtml.h"

#include <gtest/gtest.h>

namespace {

// Ordinary emoticons 1 and 2 with names, and prices for 3D ones: 3 costs 10 and 7 costs 25.
TEmotionCatalog Catalog()
{
  TEmotionCatalog c;
  c.SetEmotions({{1, QStringLiteral("微笑")}, {2, QStringLiteral("大笑")}});
  c.SetPrices({{3, 10}, {7, 25}});
  return c;
}

// A backslash-separated folder, as the image paths in an editor body carry.
const QString kFolder = QStringLiteral("C:\\zav\\picture\\");

// An editor image tag for emoticon id under the subfolder kind, such as Emotion or Emotion3D.
QString Img(const QString& kind, int id)
{
  return QStringLiteral("<IMG src=\"%1%2\\%3.gif\">").arg(kFolder, kind, EmotionCode(id));
}

// Wraps inner in the BODY element the editor produces, with the default style.
QString Body(const QString& inner)
{
  return QStringLiteral("<BODY style=\"font:10pt 宋体; color:#000000\">") + inner + QStringLiteral("</BODY>");
}

struct EditorCase {
  const char* name;
  QString body;
  QString text;
  qint32 price;
};

class EditorText : public ::testing::TestWithParam<EditorCase> {};

TEST_P(EditorText, ReducesToOneEscapedLineWithCodes)
{
  // Starts at -1, so a call that never writes the price fails every case, since each case expects
  // 0 or more.
  qint32 price = -1;
  EXPECT_EQ(ChatTextFromEditor(GetParam().body, Catalog(), &price), GetParam().text);
  EXPECT_EQ(price, GetParam().price);
}

// Ordinary emoticons become \e codes and 3D ones become \E codes. The price sums the known 3D
// prices only: 3 and 7 give 10 + 25 = 35, and the unknown 9 adds 0. A typed code loses only its
// first marker, and only the first paragraph or line is kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, EditorText,
    ::testing::Values(
        EditorCase{"plain", Body(QStringLiteral("你好 world")), QStringLiteral("你好 world"), 0},
        EditorCase{"empty", Body(QString()), QString(), 0},
        EditorCase{"specials_stay_escaped", Body(QStringLiteral("a &lt;b&gt; &amp; c")),
                   QStringLiteral("a &lt;b&gt; &amp; c"), 0},
        EditorCase{"nbsp_dropped", Body(QStringLiteral("a&nbsp; b")), QStringLiteral("a b"), 0},
        EditorCase{"ordinary_emoticon", Body(QStringLiteral("hi") + Img(QStringLiteral("Emotion"), 1)),
                   QStringLiteral("hi\\e0001"), 0},
        EditorCase{"both_kinds_priced",
                   Body(Img(QStringLiteral("Emotion3D"), 3) + QStringLiteral("x") + Img(QStringLiteral("Emotion"), 2) +
                        Img(QStringLiteral("Emotion3D"), 7)),
                   QStringLiteral("\\E0003x\\e0002\\E0007"), 35},
        EditorCase{"unknown_3d_costs_nothing", Body(Img(QStringLiteral("Emotion3D"), 9)), QStringLiteral("\\E0009"), 0},
        EditorCase{"typed_code_loses_first_marker", Body(QStringLiteral("\\e0001 and \\e0002")),
                   QStringLiteral("0001 and \\e0002"), 0},
        EditorCase{"first_paragraph_only", Body(QStringLiteral("<P>one</P><P>two</P>")), QStringLiteral("one"), 0},
        EditorCase{"first_line_only", Body(QStringLiteral("one<BR><!--  -->\r\ntwo")), QStringLiteral("one"), 0},
        EditorCase{"trailing_break_dropped", Body(QStringLiteral("one <BR><!--  -->")), QStringLiteral("one"), 0},
        EditorCase{"tags_removed", Body(QStringLiteral("<B>bold</B> <U>u</U>")), QStringLiteral("bold u"), 0}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ChatHtml, MakeChatHtmlMarksTheEnterPathWithTwoSpaces)
{
  // The enter path puts two spaces in front of the text inside the style's FONT tag.
  EXPECT_EQ(MakeChatHtml(kDefaultFontStyle, QStringLiteral("hi"), false),
            QStringLiteral("<FONT STYLE=\"font:10pt 宋体; color:#000000\">hi</FONT>"));
  EXPECT_EQ(MakeChatHtml(kDefaultFontStyle, QStringLiteral("hi"), true),
            QStringLiteral("<FONT STYLE=\"font:10pt 宋体; color:#000000\">  hi</FONT>"));
}

TEST(ChatHtml, ColoursSwapRedAndBlue)
{
  // The number is read as 0xBBGGRR, so 0x123456 gives #563412; a colour name parses to 0.
  EXPECT_EQ(ColorToHtml(0x0000FF), QStringLiteral("#ff0000"));
  EXPECT_EQ(ColorToHtml(0xFF0000), QStringLiteral("#0000ff"));
  EXPECT_EQ(ColorToHtml(0x123456), QStringLiteral("#563412"));
  EXPECT_EQ(HtmlToColor(QStringLiteral("#ff0000")), 0x0000FFu);
  EXPECT_EQ(HtmlToColor(ColorToHtml(0xABCDEF)), 0xABCDEFu);
  EXPECT_EQ(HtmlToColor(QStringLiteral("red")), 0u);
}

TEST(ChatHtml, FontStyleIsBuiltAndReadBack)
{
  TChatFont f;
  f.Face = QStringLiteral("Arial");
  // 30 is over the cap, so the style text carries 24.
  f.SizePt = 30;  // larger sizes are sent as 24
  f.Bold = true;
  f.Color = 0x0000FF;
  EXPECT_EQ(f.StyleText(), QStringLiteral("font:bold 24pt Arial; color:#ff0000"));
  // Parsing the built style and building it again gives the same text.
  EXPECT_EQ(ParseFontStyle(f.StyleText()).StyleText(), f.StyleText());
  TChatFont it;
  it.Italic = true;
  it.Face = QStringLiteral("Times New Roman");
  EXPECT_EQ(ParseFontStyle(it.StyleText()), [&] {
    TChatFont e = it;
    return e;
  }());
  EXPECT_EQ(ParseFontStyle(kDefaultFontStyle).StyleText(), kDefaultFontStyle);
}

TEST(ChatHtml, HtmlEncodeEscapesAndLinks)
{
  // Spaces become &nbsp; and a CR becomes <br>.
  EXPECT_EQ(HtmlEncode(QStringLiteral("a <b>")), QStringLiteral("a&nbsp;&lt;b&gt;"));
  EXPECT_EQ(HtmlEncode(QStringLiteral("x\ry")), QStringLiteral("x&nbsp;<br>y"));
  // A URL becomes a link that opens a new window, with its text in blue.
  EXPECT_EQ(HtmlEncode(QStringLiteral("see http://a.b/c now")),
            QStringLiteral("see&nbsp;<a href=\"http://a.b/c\" target=\"_blank\"><font color=\"#0000ff\">http://a.b/c"
                           "</font></a>&nbsp;now"));
  // A quote cannot leave the href.
  EXPECT_FALSE(HtmlEncode(QStringLiteral("http://a\"onclick=x")).contains(QStringLiteral("\"onclick")));
  // The bracketed marker around p1 becomes the progress image with id p1.
  EXPECT_EQ(HtmlEncode(QStringLiteral("[marloBmpStartp1BmpEndmarlo]")),
            QStringLiteral("<img id=p1 src=\"\\Images\\progress.gif\" hspace=\"2\" vspace=\"2\">"));
}

TEST(ChatHtml, ExpandEmotionsInTextualOrder)
{
  const QString f = QStringLiteral("/p/");
  // 3D codes expand only when the flag is true; with false they vanish, leaving bc.
  EXPECT_EQ(ExpandEmotions(QStringLiteral("a\\e0001b\\E0003c"), true, f),
            QStringLiteral("a<img align=\"middle\" src=\"/p/Emotion/0001.gif\">b<img align=\"middle\" "
                           "src=\"/p/Emotion3D/0003.gif\">c"));
  EXPECT_EQ(ExpandEmotions(QStringLiteral("a\\e0001b\\E0003c"), false, f),
            QStringLiteral("a<img align=\"middle\" src=\"/p/Emotion/0001.gif\">bc"));
  // Only four digits make a code; anything else stays text and never reaches an attribute.
  EXPECT_EQ(ExpandEmotions(QStringLiteral("\\e../x\\e12"), true, f), QStringLiteral("\\e../x\\e12"));
}

TEST(ChatHtml, TextBetweenTagsKeepsTextAndCodes)
{
  // Tags are removed but entities and codes stay; text before a stray > is dropped.
  EXPECT_EQ(TextBetweenTags(QStringLiteral("<FONT STYLE=\"x\">a&lt;\\e0001</FONT>")), QStringLiteral("a&lt;\\e0001"));
  EXPECT_EQ(TextBetweenTags(QStringLiteral("before>after")), QStringLiteral("after"));
}

// ---- received HTML -------------------------------------------------------------------------------------------

struct HostileCase {
  const char* name;
  QString html;
  QString reduced;
};

class Reduction : public ::testing::TestWithParam<HostileCase> {};

TEST_P(Reduction, LeavesOnlyTheChatFormat)
{
  // Reducing twice must give the same result, and the view of the raw input must contain none of
  // the listed fragments, in any letter case.
  const QString reduced = ReduceChatHtml(GetParam().html);
  EXPECT_EQ(reduced, GetParam().reduced);
  EXPECT_EQ(ReduceChatHtml(reduced), reduced);
  const QString view = ChatHtmlForView(GetParam().html, true, QStringLiteral("/p/"));
  for (const char* bad : {"<script", "<a ", "href", "onerror", "src=\"http", "<iframe", "javascript:"})
    EXPECT_FALSE(view.contains(QLatin1String(bad), Qt::CaseInsensitive)) << bad << " in " << view.toStdString();
}

// The default style the reduction uses when the input has no FONT style it accepts.
const QString kDef = QStringLiteral("<FONT STYLE=\"font:10pt 宋体; color:#000000\">%1</FONT>");

// Tags and their attributes go while the text between them stays, and a rejected style falls back
// to kDef. A broken style keeps its tail as escaped text, &#65; is decoded to A while other
// entities stay escaped, and an unclosed tag is dropped along with the rest of the line.
INSTANTIATE_TEST_SUITE_P(
    Cases, Reduction,
    ::testing::Values(
        HostileCase{"ordinary",
                    QStringLiteral("<FONT STYLE=\"font:bold 12pt Arial; color:#ff0000\">  hi \\e0001</FONT>"),
                    QStringLiteral("<FONT STYLE=\"font:bold 12pt Arial; color:#ff0000\">  hi \\e0001</FONT>")},
        HostileCase{"script", QStringLiteral("<FONT STYLE=\"\">a<script>alert(1)</script>b</FONT>"),
                    kDef.arg(QStringLiteral("aalert(1)b"))},
        HostileCase{"remote_image", QStringLiteral("<img src=\"http://evil/x.gif\">hi"),
                    kDef.arg(QStringLiteral("hi"))},
        HostileCase{"forged_link_command", QStringLiteral("<a href=\"VHAccept_1\">click</a>"),
                    kDef.arg(QStringLiteral("click"))},
        HostileCase{"attribute_breakout",
                    QStringLiteral("<FONT STYLE=\"color:#000000\" onmouseover=\"x\"><b>t</b></FONT>"),
                    kDef.arg(QStringLiteral("t"))},
        HostileCase{
            "style_injection",
            QStringLiteral("<FONT STYLE=\"font:10pt a\\\"><script>; color:red;background:url(http://x)\">z</FONT>"),
            kDef.arg(QStringLiteral("; color:red;background:url(http://x)&quot;&gt;z"))},
        HostileCase{"entities_round_trip",
                    QStringLiteral("<FONT STYLE=\"font:10pt 宋体; color:#000000\">&lt;b&gt; &amp;amp; &#65;</FONT>"),
                    kDef.arg(QStringLiteral("&lt;b&gt; &amp;amp; A"))},
        HostileCase{"escaped_tag_stays_text", QStringLiteral("&lt;script&gt;"),
                    kDef.arg(QStringLiteral("&lt;script&gt;"))},
        HostileCase{"first_line_only", QStringLiteral("one\r\ntwo"), kDef.arg(QStringLiteral("one"))},
        HostileCase{"unclosed_tag", QStringLiteral("ab<img src=x"), kDef.arg(QStringLiteral("ab"))}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ChatHtml, HugeNestingAndLengthAreHarmless)
{
  QString deep;
  // 100000 nested opening tags, with no content until the x.
  for (int i = 0; i < 100000; ++i)
    deep += QStringLiteral("<FONT><b>");
  deep += QStringLiteral("x");
  // All the tags go, and the default style wraps the x.
  EXPECT_EQ(ReduceChatHtml(deep), kDef.arg(QStringLiteral("x")));
  const TChatMessage m = ParseChatHtml(QString(100000, QLatin1Char('a')));
  // 100000 characters are cut to kMaxChatTextChars.
  EXPECT_EQ(m.Text.size(), kMaxChatTextChars);
}

TEST(ChatHtml, PlainTextOfAMessage)
{
  // Tags are stripped and entities decoded; the two leading spaces and the code stay.
  EXPECT_EQ(ChatPlainText(QStringLiteral("<FONT STYLE=\"font:10pt 宋体; color:#000000\">  你好 &lt;3 \\e0001</FONT>")),
            QStringLiteral("  你好 <3 \\e0001"));
}

}  // namespace
