// Writes the demo magic emoticons: for each one a Flash movie NNNN.swf (a second and a half of moving shapes and a
// word, then an action that sends "quit" to the container through FSCommand) and a still picture NNNN.svg of its
// last frame for the picker page.  Usage: make_magic_swf FOLDER.
//
// The movies are plain SWF 8 files written from scratch: shapes (solid fills, straight and curved edges), objects
// placed and moved with a matrix and a colour transform, and one DoAction.  The words are drawn from a 5x7 block
// font as squares, so no font is needed anywhere.  The stage background is the colour the player window keys out.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

// Twips per pixel: every pixel coordinate is multiplied by this before it is written, so a
// 440-pixel stage is 8800 twips wide.
constexpr int kTwips = 20;
constexpr int kStageW = 440, kStageH = 380;  // pixels
// At 24 frames a second, 36 frames last 1.5 s; Swf maps frame f to t = f / 35, so the first frame
// has t = 0 and the last has t = 1.
constexpr int kFrames = 36;
constexpr int kFps = 24;
constexpr std::uint8_t kKey[3] = {206, 207, 206};  // keyed out by the player

// Written as the three bytes of a solid fill in DefineShape and as the hex fill colour of an SVG
// path.
struct TColour {
  std::uint8_t r, g, b;
};

// ---- bits and bytes ---------------------------------------------------------------------------------------------

class TBits {
public:
  // Appends the low `bits` bits of value, most significant first, into acc_ and pushes a byte each
  // time eight bits collect: Put(5, 3) then Put(1, 5) gives bits 101 00001, the single byte 0xA1.
  void Put(std::uint32_t value, int bits)
  {
    for (int i = bits - 1; i >= 0; --i) {
      acc_ = static_cast<std::uint8_t>((acc_ << 1) | ((value >> i) & 1u));
      if (++used_ == 8)
        Flush();
    }
  }
  // Two's complement cut to `bits` bits, so Signed(-1, 3) writes 111; callers size `bits` with
  // SignedBits, or the high bits are lost.
  void Signed(std::int32_t value, int bits) { Put(static_cast<std::uint32_t>(value) & Mask(bits), bits); }
  // Pads a partial byte with zero bits on the right: three pending bits 101 are shifted left by 5
  // to give 10100000.
  void Align()
  {
    if (used_ > 0) {
      acc_ = static_cast<std::uint8_t>(acc_ << (8 - used_));
      Flush();
    }
  }
  // Aligning first makes every whole-byte field start on a byte boundary even after bit fields.
  void U8(std::uint8_t v)
  {
    Align();
    out_.push_back(v);
  }
  // Multi-byte values are little-endian, low byte first.
  void U16(std::uint16_t v)
  {
    U8(static_cast<std::uint8_t>(v & 0xff));
    U8(static_cast<std::uint8_t>(v >> 8));
  }
  void U32(std::uint32_t v)
  {
    U16(static_cast<std::uint16_t>(v & 0xffff));
    U16(static_cast<std::uint16_t>(v >> 16));
  }
  void Bytes(const std::vector<std::uint8_t>& b)
  {
    Align();
    out_.insert(out_.end(), b.begin(), b.end());
  }
  // Flushes pending bits and returns the internal buffer itself; later writes keep appending to
  // the same vector.
  std::vector<std::uint8_t>& Data()
  {
    Align();
    return out_;
  }

  // Bits a signed value needs (at least 1 for the sign).
  static int SignedBits(std::int32_t v)
  {
    // Finds the smallest n with -2^(n-1) <= v <= 2^(n-1) - 1: 5 gives 4 (range -8..7), -8 gives 4,
    // 0 gives 1.
    int n = 1;
    while (v < -(1 << (n - 1)) || v > (1 << (n - 1)) - 1)
      ++n;
    return n;
  }

private:
  static std::uint32_t Mask(int bits) { return bits >= 32 ? 0xffffffffu : (1u << bits) - 1u; }
  void Flush()
  {
    out_.push_back(acc_);
    acc_ = 0;
    used_ = 0;
  }
  std::vector<std::uint8_t> out_;
  // acc_ holds the used_ bits not yet pushed; between calls used_ stays in 0..7.
  std::uint8_t acc_ = 0;
  int used_ = 0;
};

// A RECT record: a 5-bit width, then all four values in that one width, then padding to a byte.
// For the stage, 8800 needs 15 bits, so 5 + 4 × 15 = 65 bits take 9 bytes.
void Rect(TBits& b, std::int32_t x0, std::int32_t x1, std::int32_t y0, std::int32_t y1)
{
  int n = 1;
  for (const std::int32_t v : {x0, x1, y0, y1})
    n = std::max(n, TBits::SignedBits(v));
  b.Put(static_cast<std::uint32_t>(n), 5);
  for (const std::int32_t v : {x0, x1, y0, y1})
    b.Signed(v, n);
  b.Align();
}

// The record header packs code << 6 with the body length in 16 bits; lengths of 63 or more put
// 0x3f there and follow with a 32-bit length. ShowFrame (code 1, empty) becomes 0x0040, bytes 40
// 00.
void Tag(TBits& file, int code, std::vector<std::uint8_t> body)
{
  // Strictly below 63, because 0x3f in the short field is the marker for the long form.
  if (body.size() < 63) {
    file.U16(static_cast<std::uint16_t>((code << 6) | static_cast<int>(body.size())));
  } else {
    file.U16(static_cast<std::uint16_t>((code << 6) | 0x3f));
    file.U32(static_cast<std::uint32_t>(body.size()));
  }
  file.Bytes(body);
}

// ---- drawings ---------------------------------------------------------------------------------------------------

// One closed outline in pixels around the shape's origin: straight edges, or quadratic curves when control points
// are given (control[i] lies between point[i] and point[i + 1]).
struct TOutline {
  TColour colour;
  std::vector<std::pair<double, double>> points;
  std::vector<std::pair<double, double>> controls;  // empty: straight edges
};

using TDrawing = std::vector<TOutline>;

// Eight quadratic segments; each control point sits on the middle angle at r / cos(pi/8), where
// the tangents at the two end points meet. For r = 50 that radius is about 54.1.
TOutline Circle(double cx, double cy, double r, TColour c)
{
  TOutline o{c, {}, {}};
  const int n = 8;
  const double pi = std::acos(-1.0);
  const double rc = r / std::cos(pi / n);
  for (int i = 0; i < n; ++i) {
    const double a = 2 * pi * i / n, m = 2 * pi * (i + 0.5) / n;
    o.points.emplace_back(cx + r * std::cos(a), cy + r * std::sin(a));
    o.controls.emplace_back(cx + rc * std::cos(m), cy + rc * std::sin(m));
  }
  return o;
}

TOutline Polygon(std::vector<std::pair<double, double>> points, TColour c)
{
  return TOutline{c, std::move(points), {}};
}

TOutline Box(double x, double y, double w, double h, TColour c)
{
  return Polygon({{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}}, c);
}

// 2 × spikes points alternate between the outer and inner radius, starting straight up (y grows
// downwards); five spikes give ten points 36° apart.
TOutline Star(double cx, double cy, double outer, double inner, int spikes, TColour c)
{
  std::vector<std::pair<double, double>> p;
  const double pi = std::acos(-1.0);
  for (int i = 0; i < 2 * spikes; ++i) {
    const double r = i % 2 == 0 ? outer : inner;
    const double a = -pi / 2 + pi * i / spikes;
    p.emplace_back(cx + r * std::cos(a), cy + r * std::sin(a));
  }
  return Polygon(std::move(p), c);
}

// A word in the 5x7 block font, centred on (cx, cy), each dot a square of the given size.
TDrawing Word(const std::string& text, double cx, double cy, double dot, TColour c)
{
  static const std::map<char, std::vector<const char*>> font = {
      {'A', {".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
      {'B', {"####.", "#...#", "#...#", "####.", "#...#", "#...#", "####."}},
      {'E', {"#####", "#....", "#....", "####.", "#....", "#....", "#####"}},
      {'H', {"#...#", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
      {'I', {"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "#####"}},
      {'K', {"#...#", "#..#.", "#.#..", "##...", "#.#..", "#..#.", "#...#"}},
      {'L', {"#....", "#....", "#....", "#....", "#....", "#....", "#####"}},
      {'M', {"#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#"}},
      {'O', {".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
      {'P', {"####.", "#...#", "#...#", "####.", "#....", "#....", "#...."}},
      {'R', {"####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"}},
      {'S', {".####", "#....", "#....", ".###.", "....#", "....#", "####."}},
      {'T', {"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."}},
      {'V', {"#...#", "#...#", "#...#", "#...#", "#...#", ".#.#.", "..#.."}},
      {'W', {"#...#", "#...#", "#...#", "#.#.#", "#.#.#", "##.##", "#...#"}},
      {'Y', {"#...#", "#...#", ".#.#.", "..#..", "..#..", "..#..", "..#.."}},
      {'!', {"..#..", "..#..", "..#..", "..#..", "..#..", ".....", "..#.."}},
  };
  TDrawing d;
  // Each glyph is 5 dots wide plus a 1-dot gap, with no gap after the last: "LOVE" at dot 8 is (24
  // - 1) × 8 = 184 px wide.
  const double width = (6.0 * static_cast<double>(text.size()) - 1) * dot;
  double x = cx - width / 2;
  // Puts the middle of the seven rows on cy.
  const double y = cy - 3.5 * dot;
  for (const char ch : text) {
    const auto it = font.find(ch);
    // A character missing from the map leaves a blank cell but still moves x on, so spacing is
    // kept. Each lit dot becomes its own Box outline, and so later its own fill style.
    if (it != font.end())
      for (int row = 0; row < 7; ++row)
        for (int col = 0; col < 5; ++col)
          if (it->second[static_cast<std::size_t>(row)][col] == '#')
            d.push_back(Box(x + col * dot, y + row * dot, dot, dot, c));
    x += 6 * dot;
  }
  return d;
}

// DefineShape (2): every outline with a fill style of its own.
std::vector<std::uint8_t> DefineShape(std::uint16_t id, const TDrawing& drawing)
{
  TBits b;
  b.U16(id);
  // The bounds start at 0, so the shape's origin is always inside the rect; control points are
  // included, and they lie outside the curves, so the box can only be too large.
  double x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  for (const TOutline& o : drawing)
    for (const auto& set : {o.points, o.controls})
      for (const auto& [x, y] : set) {
        x0 = std::min(x0, x);
        x1 = std::max(x1, x);
        y0 = std::min(y0, y);
        y1 = std::max(y1, y);
      }
  // Adds one pixel (20 twips) of margin on every side.
  Rect(b, static_cast<std::int32_t>(std::floor(x0 * kTwips)) - kTwips,
       static_cast<std::int32_t>(std::ceil(x1 * kTwips)) + kTwips,
       static_cast<std::int32_t>(std::floor(y0 * kTwips)) - kTwips,
       static_cast<std::int32_t>(std::ceil(y1 * kTwips)) + kTwips);
  // Fill styles: up to 254 in DefineShape; the drawings here stay well below.
  b.U8(static_cast<std::uint8_t>(drawing.size()));
  // Fill style type 0x00 is a solid fill, followed by RGB with no alpha in this shape version.
  for (const TOutline& o : drawing) {
    b.U8(0x00);
    b.U8(o.colour.r);
    b.U8(o.colour.g);
    b.U8(o.colour.b);
  }
  b.U8(0);  // no line styles
  // The bits needed for an unsigned index up to drawing.size() are the signed width minus its sign
  // bit: 6 outlines give SignedBits(6) = 4, so 3 bits. One outline gives 1, and the max keeps at
  // least 1.
  int fillBits = TBits::SignedBits(static_cast<std::int32_t>(drawing.size())) - 1;
  fillBits = std::max(fillBits, 1);
  b.Put(static_cast<std::uint32_t>(fillBits), 4);
  // The line index width is 0 because there are no line styles.
  b.Put(0, 4);
  std::int32_t penX = 0, penY = 0;
  const auto tw = [](double v) { return static_cast<std::int32_t>(std::lround(v * kTwips)); };
  for (std::size_t i = 0; i < drawing.size(); ++i) {
    const TOutline& o = drawing[i];
    // Style change: fill style 0 and a move to the first point.
    const std::int32_t mx = tw(o.points[0].first), my = tw(o.points[0].second);
    // A leading 0 marks a non-edge record; its five flags follow in order: new styles, line style,
    // fill style 1, fill style 0, move to.
    b.Put(0, 1);
    b.Put(0, 1);  // new styles
    b.Put(0, 1);  // line style
    b.Put(0, 1);  // fill style 1
    b.Put(1, 1);  // fill style 0
    b.Put(1, 1);  // move to
    const int moveBits = std::max(TBits::SignedBits(mx), TBits::SignedBits(my));
    b.Put(static_cast<std::uint32_t>(moveBits), 5);
    b.Signed(mx, moveBits);
    b.Signed(my, moveBits);
    // Style indexes are 1-based (0 means no fill), so outline i uses style i + 1.
    b.Put(static_cast<std::uint32_t>(i + 1), fillBits);
    penX = mx;
    penY = my;
    const std::size_t n = o.points.size();
    // The modulo makes the last edge return to points[0], closing the outline and bringing the pen
    // back to its start.
    for (std::size_t k = 0; k < n; ++k) {
      const auto& next = o.points[(k + 1) % n];
      const std::int32_t ax = tw(next.first), ay = tw(next.second);
      if (o.controls.empty()) {
        // Edges are relative to the pen. Each absolute point is rounded to twips before
        // differencing, so rounding errors do not pile up along the outline.
        const std::int32_t dx = ax - penX, dy = ay - penY;
        // At least 2, because the 4-bit field stores bits - 2: dx = 160, dy = 0 needs 9 bits and
        // writes 7.
        const int bits = std::max({TBits::SignedBits(dx), TBits::SignedBits(dy), 2});
        // Edge flag 1 and straight flag 1, then the general-line flag, so both deltas are written.
        b.Put(1, 1);
        b.Put(1, 1);
        b.Put(static_cast<std::uint32_t>(bits - 2), 4);
        b.Put(1, 1);  // general line
        b.Signed(dx, bits);
        b.Signed(dy, bits);
      } else {
        // A curve writes the control point relative to the pen, then the anchor relative to the
        // control point.
        const std::int32_t cx = tw(o.controls[k].first), cy = tw(o.controls[k].second);
        const std::int32_t cdx = cx - penX, cdy = cy - penY, adx = ax - cx, ady = ay - cy;
        const int bits = std::max(
            {TBits::SignedBits(cdx), TBits::SignedBits(cdy), TBits::SignedBits(adx), TBits::SignedBits(ady), 2});
        b.Put(1, 1);
        // A straight flag of 0 marks a curved edge.
        b.Put(0, 1);
        b.Put(static_cast<std::uint32_t>(bits - 2), 4);
        b.Signed(cdx, bits);
        b.Signed(cdy, bits);
        b.Signed(adx, bits);
        b.Signed(ady, bits);
      }
      penX = ax;
      penY = ay;
    }
  }
  // Six zero bits form the end-of-shape record: a type of 0 and five clear flags. Data then pads
  // the last byte.
  b.Put(0, 6);  // end of shape
  return b.Data();
}

struct TPose {
  double x = 0, y = 0;  // pixels
  double scale = 1;     // uniform
  double turn = 0;      // radians
  double alpha = 1;     // 0..1
};

// PlaceObject2 body: flags, depth, and a character id only on the first frame. Later frames set
// the move flag so the object already at that depth takes the new matrix and colour transform.
std::vector<std::uint8_t> PlaceObject(std::uint16_t depth, std::uint16_t id, bool first, const TPose& p)
{
  TBits b;
  // 0x02 means has character, 0x01 means move, 0x04 means has matrix and 0x08 means has colour
  // transform.
  b.U8(static_cast<std::uint8_t>(0x04 | 0x08 | (first ? 0x02 : 0x01)));  // matrix, colour, character or move
  b.U16(depth);
  if (first)
    b.U16(id);
  // 16.16 fixed point: a scale of 1 becomes 65536, which needs 18 signed bits.
  const auto fixed = [](double v) { return static_cast<std::int32_t>(std::lround(v * 65536.0)); };
  // With RotateSkew0 = s·sin and RotateSkew1 = -s·sin, x' = x·cos - y·sin and y' = x·sin + y·cos:
  // a clockwise turn on a y-down stage, the same sense as SVG rotate.
  const std::int32_t sx = fixed(p.scale * std::cos(p.turn)), r0 = fixed(p.scale * std::sin(p.turn));
  const std::int32_t r1 = -r0;
  // Has-scale bit, then the width, then equal ScaleX and ScaleY for uniform scaling.
  b.Put(1, 1);
  const int scaleBits = std::max(TBits::SignedBits(sx), 1);
  b.Put(static_cast<std::uint32_t>(scaleBits), 5);
  b.Signed(sx, scaleBits);
  b.Signed(sx, scaleBits);
  // The rotate part is always written; at turn 0 both terms are 0 and SignedBits gives 1-bit
  // fields.
  b.Put(1, 1);
  const int turnBits = std::max(TBits::SignedBits(r0), TBits::SignedBits(r1));
  b.Put(static_cast<std::uint32_t>(turnBits), 5);
  b.Signed(r0, turnBits);
  b.Signed(r1, turnBits);
  // The translation in twips puts the shape's origin at the pose's pixel position.
  const std::int32_t tx = static_cast<std::int32_t>(std::lround(p.x * kTwips));
  const std::int32_t ty = static_cast<std::int32_t>(std::lround(p.y * kTwips));
  const int moveBits = std::max(TBits::SignedBits(tx), TBits::SignedBits(ty));
  b.Put(static_cast<std::uint32_t>(moveBits), 5);
  b.Signed(tx, moveBits);
  b.Signed(ty, moveBits);
  b.Align();
  // Colour transform with alpha: multiply terms only (8.8 fixed).
  const std::int32_t a = static_cast<std::int32_t>(std::lround(std::clamp(p.alpha, 0.0, 1.0) * 256));
  // SignedBits(256) is 10 and a never exceeds 256, so this is always 10, which fits the 4-bit
  // width field.
  const int bits = std::max(TBits::SignedBits(256), TBits::SignedBits(a));
  // No add terms, only multiply terms; red, green and blue stay at 1.0 and only alpha changes.
  b.Put(0, 1);
  b.Put(1, 1);
  b.Put(static_cast<std::uint32_t>(bits), 4);
  b.Signed(256, bits);
  b.Signed(256, bits);
  b.Signed(256, bits);
  b.Signed(a, bits);
  return b.Data();
}

// ---- movies -----------------------------------------------------------------------------------------------------

// A movie: drawings, each with a pose per frame (t runs from 0 to 1).
struct TActor {
  TDrawing drawing;
  // Called with t in 0..1 and this actor's index, so one function can place several actors
  // differently.
  TPose (*pose)(double t, int index);
  int index = 0;
};

struct TMovie {
  int number;
  std::vector<TActor> actors;
};

constexpr double kCX = kStageW / 2.0, kCY = kStageH / 2.0;

// Rises 40 px, from 60 below centre to 20 below, and grows from 0.3 to full size by t = 2/3.
TPose Rise(double t, int)
{
  return {kCX, kCY + 60 - 40 * t, 0.3 + 0.7 * std::min(1.0, t * 1.5), 0, 1};
}
TPose WordPop(double t, int)
{
  // Hidden until t = 0.4, then grows to full over 0.3. The 0.05 floor keeps the matrix from
  // reaching zero scale.
  const double s = t < 0.4 ? 0.0 : std::min(1.0, (t - 0.4) / 0.3);
  return {kCX, kCY + 130, std::max(0.05, s), 0, s};
}
TPose Spin(double t, int)
{
  // One full clockwise turn while growing from 0.2 to 1.
  return {kCX, kCY - 10, 0.2 + 0.8 * t, 2 * std::acos(-1.0) * t, 1};
}
// Index i picks one of eight directions 45° apart; the radius grows from 20 to 160 and alpha falls
// to 0.4.
TPose Burst(double t, int i)
{
  const double pi = std::acos(-1.0);
  const double a = 2 * pi * i / 8;
  const double r = 20 + 140 * t;
  return {kCX + r * std::cos(a), kCY - 20 + r * std::sin(a), 0.5 + 0.5 * t, 0, 1 - 0.6 * t};
}
TPose Bomb(double t, int)
{
  // Shakes up to 4 px sideways until t = 0.6, then grows to 1.8 while alpha reaches 0 exactly at t
  // = 1: 1 - 0.4 × 2.5 = 0.
  const double shake = t < 0.6 ? 4 * std::sin(t * 60) : 0;
  return {kCX + shake, kCY, t < 0.6 ? 1.0 : 1.0 + 2 * (t - 0.6), 0, t < 0.6 ? 1.0 : std::max(0.0, 1 - (t - 0.6) * 2.5)};
}
TPose Flash(double t, int)
{
  // Invisible until t = 0.6, then fades in while growing from 0.3 to 1.5.
  const double s = t < 0.6 ? 0.0 : (t - 0.6) / 0.4;
  return {kCX, kCY, std::max(0.05, 0.3 + 1.2 * s), 0, s};
}
TPose Pulse(double t, int)
{
  // Two full sine cycles over the movie, so the scale swings between 0.55 and 1.05.
  return {kCX, kCY - 20, 0.8 + 0.25 * std::sin(t * 4 * std::acos(-1.0)), 0, 1};
}
TPose Float(double t, int i)
{
  // Indexes 0, 1 and 2 sit at -110, 0 and +110 px from centre. Each starts 20 px lower than the
  // one before, rises 230 px and sways and tilts with its own phase.
  const double x = kCX + (i - 1) * 110;
  return {x + 10 * std::sin(t * 6 + i), kCY + 150 - 230 * t + i * 20, 1, 0.1 * std::sin(t * 5 + i), 1};
}

TDrawing Join(std::initializer_list<TOutline> outlines)
{
  return TDrawing(outlines);
}

// An actor's place in its list becomes both its shape id and its depth; higher depths draw on top,
// so each word, listed last, is drawn over the picture.
std::vector<TMovie> Movies()
{
  const TColour red{220, 30, 60}, pink{250, 120, 160}, green{40, 150, 60}, yellow{250, 210, 40}, orange{250, 140, 30},
      black{40, 40, 40}, white{255, 255, 255}, blue{40, 120, 230}, purple{150, 60, 200}, navy{13, 93, 179};
  std::vector<TMovie> movies;
  // 1 rose
  movies.push_back(
      {1,
       {{Join({Box(-4, 20, 8, 90, green), Polygon({{4, 60}, {40, 40}, {10, 75}}, green), Circle(0, 0, 50, red),
               Circle(-22, -10, 26, pink), Circle(20, -14, 24, pink), Circle(0, 8, 20, red)}),
         Rise, 0},
        {Word("LOVE", 0, 0, 8, red), WordPop, 0}}});
  // 2 bomb
  movies.push_back({2,
                    {{Join({Circle(0, 0, 70, black), Box(-12, -86, 24, 20, black), Circle(-25, -25, 14, white),
                            Star(10, -100, 22, 9, 6, orange)}),
                      Bomb, 0},
                     {Join({Star(0, 0, 160, 60, 12, orange), Star(0, 0, 100, 40, 10, yellow)}), Flash, 0},
                     {Word("BOOM!", 0, 0, 9, red), WordPop, 0}}});
  // 3 fireworks
  {
    TMovie m{3, {}};
    const TColour colours[] = {red, yellow, blue, green, purple, orange, pink, navy};
    for (int i = 0; i < 8; ++i)
      m.actors.push_back({Join({Star(0, 0, 22, 8, 5, colours[i])}), Burst, i});
    m.actors.push_back({Word("WOW!", 0, 0, 9, purple), WordPop, 0});
    movies.push_back(std::move(m));
  }
  // 4 star
  movies.push_back({4,
                    {{Join({Star(0, 0, 110, 45, 5, yellow), Star(0, 0, 60, 25, 5, orange)}), Spin, 0},
                     {Word("STAR", 0, 0, 8, orange), WordPop, 0}}});
  // 5 heart
  movies.push_back({5,
                    {{Join({Circle(-38, -20, 45, red), Circle(38, -20, 45, red),
                            Polygon({{-80, 0}, {80, 0}, {0, 95}}, red), Circle(-45, -35, 12, pink)}),
                      Pulse, 0},
                     {Word("KISS", 0, 0, 8, pink), WordPop, 0}}});
  // 6 balloons
  {
    TMovie m{6, {}};
    const TColour colours[] = {red, blue, yellow};
    for (int i = 0; i < 3; ++i)
      m.actors.push_back(
          {Join({Box(-1, 40, 2, 70, black), Circle(0, 0, 40, colours[i]), Circle(-14, -14, 8, white)}), Float, i});
    m.actors.push_back({Word("HAPPY", 0, 0, 8, green), WordPop, 0});
    movies.push_back(std::move(m));
  }
  return movies;
}

// The body is built first and then prefixed with the 8-byte header, whose length field needs the
// finished size. Order: stage rect, rate, frame count, FileAttributes, background, all shapes,
// then each frame's placements and ShowFrame, then End.
std::vector<std::uint8_t> Swf(const TMovie& movie)
{
  TBits body;
  Rect(body, 0, kStageW * kTwips, 0, kStageH * kTwips);
  // Frame rate in 8.8 fixed point: 24.0 is 0x1800.
  body.U16(static_cast<std::uint16_t>(kFps << 8));
  body.U16(kFrames);
  // FileAttributes: ActionScript 1/2, no network access.
  {
    TBits t;
    t.U32(0);
    Tag(body, 69, t.Data());
  }
  {
    TBits t;
    t.U8(kKey[0]);
    t.U8(kKey[1]);
    t.U8(kKey[2]);
    Tag(body, 9, t.Data());
  }
  for (std::size_t i = 0; i < movie.actors.size(); ++i)
    Tag(body, 2, DefineShape(static_cast<std::uint16_t>(i + 1), movie.actors[i].drawing));
  for (int f = 0; f < kFrames; ++f) {
    const double t = static_cast<double>(f) / (kFrames - 1);
    for (std::size_t i = 0; i < movie.actors.size(); ++i) {
      const TActor& a = movie.actors[i];
      Tag(body, 26,
          PlaceObject(static_cast<std::uint16_t>(i + 1), static_cast<std::uint16_t>(i + 1), f == 0,
                      a.pose(t, a.index)));
    }
    // The DoAction (code 12) comes before the last ShowFrame, so it runs on that frame.
    if (f == kFrames - 1) {
      // getURL("FSCommand:quit", ""); stop();
      TBits act;
      const std::string url = "FSCommand:quit";
      // ActionGetURL (0x83) with a length of the URL, its NUL and an empty target's NUL; then 0x07
      // (stop) and 0x00 to end the action list.
      act.U8(0x83);
      act.U16(static_cast<std::uint16_t>(url.size() + 2));
      for (const char c : url)
        act.U8(static_cast<std::uint8_t>(c));
      act.U8(0);
      act.U8(0);
      act.U8(0x07);
      act.U8(0x00);
      Tag(body, 12, act.Data());
    }
    // Every frame, the last included, is closed by ShowFrame.
    Tag(body, 1, {});
  }
  Tag(body, 0, {});
  const std::vector<std::uint8_t>& rest = body.Data();
  TBits file;
  file.U8('F');
  file.U8('W');
  file.U8('S');
  // "FWS" marks an uncompressed file, followed by the version byte 8.
  file.U8(8);
  // The length counts the 8 header bytes as well.
  file.U32(static_cast<std::uint32_t>(8 + rest.size()));
  file.Bytes(rest);
  return file.Data();
}

// The still: the last frame as SVG, on a transparent background.
std::string Svg(const TMovie& movie)
{
  // Shown at 110 × 95, a quarter of the stage, while the viewBox is the whole stage, so drawing
  // coordinates stay in stage pixels.
  std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"110\" height=\"95\" viewBox=\"0 0 " +
                    std::to_string(kStageW) + " " + std::to_string(kStageH) + "\">\n";
  char buf[160];
  for (const TActor& a : movie.actors) {
    // Samples t = 0.75, or t = 1 if the actor is nearly invisible at 0.75; the 0.3 opacity floor
    // below keeps faded actors visible.
    TPose p = a.pose(0.75, a.index);
    if (p.alpha <= 0.01)
      p = a.pose(1.0, a.index);
    // SVG applies the transforms right to left: scale, then rotate in degrees, then translate, the
    // same order as the SWF matrix.
    std::snprintf(buf, sizeof buf, "<g transform=\"translate(%.1f %.1f) rotate(%.2f) scale(%.3f)\" opacity=\"%.2f\">\n",
                  p.x, p.y, p.turn * 180 / std::acos(-1.0), p.scale, std::max(p.alpha, 0.3));
    out += buf;
    for (const TOutline& o : a.drawing) {
      std::snprintf(buf, sizeof buf, "<path fill=\"#%02x%02x%02x\" d=\"M%.1f %.1f", o.colour.r, o.colour.g, o.colour.b,
                    o.points[0].first, o.points[0].second);
      out += buf;
      const std::size_t n = o.points.size();
      for (std::size_t k = 0; k < n; ++k) {
        const auto& next = o.points[(k + 1) % n];
        if (o.controls.empty())
          std::snprintf(buf, sizeof buf, " L%.1f %.1f", next.first, next.second);
        else
          std::snprintf(buf, sizeof buf, " Q%.1f %.1f %.1f %.1f", o.controls[k].first, o.controls[k].second, next.first,
                        next.second);
        out += buf;
      }
      // Z closes the path back to its first point, matching the closing edge in DefineShape.
      out += "Z\"/>\n";
    }
    out += "</g>\n";
  }
  return out + "</svg>\n";
}

// Returns false if the file could not be opened or the write failed.
bool Write(const std::filesystem::path& path, const void* data, std::size_t size)
{
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(f);
}

}  // namespace

int main(int argc, char** argv)
{
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_magic_swf FOLDER\n");
    return 2;
  }
  const std::filesystem::path folder(argv[1]);
  std::error_code ec;
  // The error is ignored: an existing folder is fine, and if creation fails the first Write fails
  // and is reported below.
  std::filesystem::create_directories(folder, ec);
  for (const TMovie& m : Movies()) {
    char name[16];
    // Zero-pads to four digits: movie 1 gives "0001".
    std::snprintf(name, sizeof name, "%.4d", m.number);
    const std::vector<std::uint8_t> swf = Swf(m);
    const std::string svg = Svg(m);
    // Stops at the first failure and returns 1; files written before it remain.
    if (!Write(folder / (std::string(name) + ".swf"), swf.data(), swf.size()) ||
        !Write(folder / (std::string(name) + ".svg"), svg.data(), svg.size())) {
      std::fprintf(stderr, "make_magic_swf: cannot write %s in %s\n", name, argv[1]);
      return 1;
    }
  }
  return 0;
}
