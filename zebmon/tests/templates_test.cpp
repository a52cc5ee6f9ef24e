// The dialog templates of the resource block as windows: the three with fixed coordinates keep
// them, and in every template the controls lie inside the dialog, visible controls overlap only
// inside group boxes, and every text fits its control in the dialog font.
#include <QAbstractButton>
#include <QCheckBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>

#include "resource.h"
#include "zwin_internal.h"
#include "zwtest.h"

// Checks the dialog resources both as parsed data and as live windows. The suite setup loads the
// resource block, one test compares three parsed templates with literal tables, and the other two
// create dialogs and measure the Qt widget behind each control's window handle. A control can be
// measured only while its dialog exists, so those tests create a dialog, read it and then destroy
// it.
ZWTEST_ENVIRONMENT();

namespace {

// The ids the layout test walks. A template missing from this list gets no layout check, so a new
// dialog needs its id here.
const std::vector<int> kDialogs = {100, 102, 106, 130, 131, 132, 133, 134, 150, 151, 152, 153, 154,
                                   155, 156, 157, 158, 159, 160, 161, 162, 163, 169, 181, 183, 186};

class Templates : public ::testing::Test {
 protected:
  // Static, so googletest runs it once ahead of the suite's first test and the tests share what it
  // loads. On failure the message shows the loader's error text.
  static void SetUpTestSuite() {
    std::string error;
    ASSERT_TRUE(zwtest::load_block_with({}, &error)) << error;
  }
};

// One expected control. The coordinates are the template's own units, not pixels, because they are
// compared with the parsed resource.
struct Ctl {
  int id;
  const char *cls;  // atom name or class name
  int x, y, cx, cy;
};

// An atom of 0 means the class is given by name, as for SysListView32. Otherwise the atom must lie
// in 0x80 to 0x85: 0x82 gives index 2, "static".
std::string class_of(const zres::DialogItem &i) {
  static const char *atoms[] = {"button", "edit", "static", "listbox", "scrollbar", "combobox"};
  return i.class_atom ? atoms[i.class_atom - 0x80] : i.class_name;
}

TEST_F(Templates, FixedTemplatesKeepTheirCoordinates) {
  struct Case {
    UINT id;
    int cx, cy;
    std::vector<Ctl> controls;
  } cases[] = {
      {158, 358, 183, {{1, "button", 301, 7, 50, 14}, {2, "button", 301, 29, 50, 14}, {1037, "combobox", 79, 13, 131, 48},
                       {1038, "combobox", 79, 37, 131, 78}, {-1, "static", 21, 15, 50, 9}, {-1, "static", 19, 38, 50, 9},
                       {1039, "SysListView32", 22, 72, 218, 94}, {1085, "combobox", 275, 84, 76, 67},
                       {-1, "static", 286, 72, 52, 8}, {1090, "edit", 275, 117, 76, 14}, {-1, "static", 286, 105, 52, 10},
                       {1092, "button", 277, 146, 74, 19}}},
      {183, 262, 116, {{1079, "static", 49, 19, 145, 11}, {1076, "combobox", 49, 18, 135, 52}, {1080, "edit", 49, 51, 201, 12},
                       {1077, "combobox", 49, 51, 181, 52}, {1, "button", 203, 6, 50, 14}, {2, "button", 203, 23, 50, 14},
                       {-1, "static", 6, 19, 41, 11}, {-1, "static", 6, 52, 34, 11}}},
      {186, 217, 252, {{-1, "static", 23, 14, 176, 11}, {-1, "static", 26, 28, 90, 10}, {1087, "edit", 24, 44, 169, 14},
                       {1088, "button", 23, 66, 49, 15}, {1093, "button", 143, 67, 50, 14}, {-1, "static", 25, 89, 116, 10},
                       {1086, "listbox", 23, 101, 169, 120}, {1089, "button", 23, 231, 50, 14}, {2, "button", 143, 231, 50, 14}}},
  };
  for (const Case &c : cases) {
    const zres::Dialog *d = ZwinCore::dialog_res(c.id);
    ASSERT_NE(d, nullptr) << c.id;
    EXPECT_EQ(d->cx, c.cx);
    EXPECT_EQ(d->cy, c.cy);
    EXPECT_TRUE(d->style & DS_MODALFRAME) << c.id;
    EXPECT_TRUE(d->style & WS_VISIBLE) << c.id;
    EXPECT_EQ(d->face, "MS Sans Serif");
    EXPECT_EQ(d->point_size, 8);
    // The counts have to match before the loop, which indexes both lists with the same i.
    ASSERT_EQ(d->items.size(), c.controls.size()) << c.id;
    for (size_t i = 0; i < c.controls.size(); ++i) {
      const zres::DialogItem &it = d->items[i];
      const Ctl &w = c.controls[i];
      // The cast brings an id stored as 65535 back to the -1 used in the tables.
      EXPECT_EQ(static_cast<int16_t>(it.id), w.id) << c.id << " #" << i;
      EXPECT_EQ(class_of(it), w.cls) << c.id << " #" << i;
      EXPECT_EQ((std::vector<int>{it.x, it.y, it.cx, it.cy}), (std::vector<int>{w.x, w.y, w.cx, w.cy})) << c.id << " #" << i;
    }
  }
}

TEST_F(Templates, EveryTemplateLaysOutCleanly) {
  for (int id : kDialogs) {
    SCOPED_TRACE("template " + std::to_string(id));
    const zres::Dialog *t = ZwinCore::dialog_res(static_cast<UINT>(id));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->face, "MS Sans Serif");
    CDialog d;
    ASSERT_TRUE(d.Create(static_cast<UINT>(id)));
    QWidget *dw = ZwinCore::rec(d.m_hWnd)->widget;
    dw->show();
    zwin::ProcessPending();
    // The area starts at 0,0 because a child's geometry is relative to its parent.
    QRect area(0, 0, dw->width(), dw->height());
    struct Placed {
      QWidget *w;
      std::string kind;
      int id;
    };
    std::vector<Placed> visible;
    for (auto &[h, r] : ZwinCore::windows()) {
      if (r.parent != d.m_hWnd) continue;
      QWidget *w = r.widget;
      EXPECT_TRUE(area.contains(w->geometry())) << r.cls << " " << r.id << " lies outside the dialog";
      // Hidden controls have passed the containment check by now, but they are left out of the
      // text and overlap checks.
      if (!(r.style & WS_VISIBLE)) continue;
      visible.push_back({w, r.cls, r.id});
      // Texts fit their controls in the dialog font.
      QFontMetrics fm(w->font());
      // The mnemonic mark is not drawn as a character, so measuring it would overstate the width.
      std::string text = ZwinCore::strip_mnemonic(ZwinCore::text(w));
      int need = fm.horizontalAdvance(QString::fromStdString(text));
      int room = w->width();
      // Part of the width is not available to the text: a button 50 pixels wide leaves 46, a check
      // box 34, a group box 38.
      if (r.cls == "button") room -= 4;
      if (r.cls == "checkbox") room -= 16;
      if (r.cls == "groupbox") room -= 12;
      if (r.cls == "static" || r.cls == "button" || r.cls == "checkbox" || r.cls == "groupbox") {
        EXPECT_LE(need, room) << r.cls << " " << r.id << " \"" << text << "\" does not fit";
      }
      if (r.cls == "static" && !text.empty()) {
        EXPECT_GE(w->height(), fm.height()) << "\"" << text << "\" is cut";
      }
    }
    for (size_t i = 0; i < visible.size(); ++i)
      for (size_t j = i + 1; j < visible.size(); ++j) {
        if (visible[i].kind == "groupbox" || visible[j].kind == "groupbox") continue;
        EXPECT_FALSE(visible[i].w->geometry().intersects(visible[j].w->geometry()))
            << visible[i].kind << " " << visible[i].id << " overlaps " << visible[j].kind << " " << visible[j].id;
      }
    d.DestroyWindow();
  }
}

// Both rectangles are relative to the same dialog, so they compare directly. This covers what the
// overlap check leaves out, since it skips pairs with a group box.
TEST_F(Templates, ControlsInGroupBoxesLieInsideThem) {
  CDialog d;
  ASSERT_TRUE(d.Create(163));
  auto geom = [&](int id) { return ZwinCore::rec(d.GetDlgItem(id)->m_hWnd)->widget->geometry(); };
  for (int inner : {1060, 1061, 1062}) EXPECT_TRUE(geom(1059).contains(geom(inner))) << inner;
  for (int inner : {1056, 1063, 1064}) EXPECT_TRUE(geom(1084).contains(geom(inner))) << inner;
  EXPECT_FALSE(geom(1059).intersects(geom(1084)));
  d.DestroyWindow();
}

}  // namespace
