// Tests of the publication rules: the change test, the drop-down's order and the selection after a rebuild.
#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <vector>

#include "ScanPublication.h"

namespace quentaris {
namespace {

// Checks the steps from a scan result to the drop-down list and back to a device record.
// ScanChanged tells whether a scan differs from the published list, BuildSelectList sorts the
// texts and finds the remembered one again, and FindDeviceBySns turns a text into a position in
// the scan. Sorting makes item and scan positions differ, so the text is what links the two. A
// separate filter decides by its description whether a device is listed. Most tests are tables of
// cases, with small helpers that fill only the serial fields.
std::vector<TDeviceData> Devices(const std::vector<std::string>& serials) {
  std::vector<TDeviceData> out;
  for (const std::string& sn : serials) {
    TDeviceData d;
    d.SN = sn;
    d.SNS = "sns-of-" + sn;
    out.push_back(d);
  }
  return out;
}

struct ChangeCase {
  const char* Name;
  std::vector<std::string> Scan;
  std::vector<std::string> Published;
  bool Forced;
  bool Changed;
};

// GoogleTest finds this overload through the namespace of the type; without it, a failure would
// print the raw bytes of the case.
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.Name; }

class ScanChangedTest : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(ScanChangedTest, ComparesUsbSerialsByPositionAndConsumesTheForceFlag) {
  const ChangeCase& c = GetParam();
  // The flag is passed by reference and gets changed, while the parameter is const, so the call
  // needs a local copy.
  bool forced = c.Forced;
  EXPECT_EQ(ScanChanged(Devices(c.Scan), Devices(c.Published), forced), c.Changed);
  // The flag is cleared whatever the result, so one request forces one publication and not all
  // later ones.
  EXPECT_FALSE(forced);
}

// The same serials in another order count as a change, and a forced scan counts as one even when
// both lists are empty. The names become part of the test names, so they must be unique and hold
// only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ScanChangedTest,
                         ::testing::Values(ChangeCase{"BothEmpty", {}, {}, false, false},
                                           ChangeCase{"BothEmptyForced", {}, {}, true, true},
                                           ChangeCase{"Same", {"A", "B"}, {"A", "B"}, false, false},
                                           ChangeCase{"SameForced", {"A", "B"}, {"A", "B"}, true, true},
                                           ChangeCase{"Added", {"A", "B"}, {"A"}, false, true},
                                           ChangeCase{"Removed", {"A"}, {"A", "B"}, false, true},
                                           ChangeCase{"AllGone", {}, {"A"}, false, true},
                                           ChangeCase{"Reordered", {"B", "A"}, {"A", "B"}, false, true},
                                           ChangeCase{"Replaced", {"A", "C"}, {"A", "B"}, false, true},
                                           ChangeCase{"CaseMatters", {"a"}, {"A"}, false, true},
                                           ChangeCase{"PrefixOnly", {"AB"}, {"A"}, false, true}),
                         [](const auto& p) { return std::string(p.param.Name); });

// A new battery level, SNS or firmware text alone doesn't count as a change. This plain test can
// share its name with the parameterised suite because that one is registered with the prefix
// Cases/.
TEST(ScanChangedTest, OnlyTheUsbSerialCounts) {
  auto scan = Devices({"A"});
  auto published = Devices({"A"});
  scan[0].Battery = 10;
  scan[0].SNS = "other";
  scan[0].Sw = "V02.81";
  bool forced = false;
  EXPECT_FALSE(ScanChanged(scan, published, forced));
}

// SN keeps its default here, since the list and the lookup are tested by SNS alone.
std::vector<TDeviceData> WithSns(const std::vector<std::string>& sns) {
  std::vector<TDeviceData> out;
  for (const std::string& s : sns) {
    TDeviceData d;
    d.SNS = s;
    out.push_back(d);
  }
  return out;
}

// Items is the expected order after sorting and Selected an index into it, not into Sns. It is -1
// only for an empty list.
struct SelectCase {
  const char* Name;
  std::vector<std::string> Sns;  // DevLst in scan order
  std::u16string Remembered;
  std::vector<std::u16string> Items;
  int Selected;
};

void PrintTo(const SelectCase& c, std::ostream* os) { *os << c.Name; }

class SelectListTest : public ::testing::TestWithParam<SelectCase> {};

TEST_P(SelectListTest, ItemsInTextOrderAndSelectionByRememberedText) {
  const SelectCase& c = GetParam();
  const TSelectList list = BuildSelectList(WithSns(c.Sns), c.Remembered);
  EXPECT_EQ(list.Items, c.Items);
  EXPECT_EQ(list.Selected, c.Selected);
}

// Order goes by characters, so 1000 comes before 999. In RememberedKept the text 999 is first in
// the scan but second in the list, so the selection is 1. A remembered text that is gone selects
// item 0, and of two equal texts the first is taken.
INSTANTIATE_TEST_SUITE_P(
    Cases, SelectListTest,
    ::testing::Values(
        SelectCase{"Empty", {}, u"999", {}, -1}, SelectCase{"EmptyNothingRemembered", {}, u"", {}, -1},
        SelectCase{"TextOrderNotNumeric", {"999", "1000"}, u"", {u"1000", u"999"}, 0},
        SelectCase{"RememberedKept", {"999", "1000"}, u"999", {u"1000", u"999"}, 1},
        SelectCase{"RememberedGoneFirstInTextOrder", {"999", "1500"}, u"1000", {u"1500", u"999"}, 0},
        SelectCase{
            "RememberedIgnoresCase", {"-1 = Unknown", "17"}, u"-1 = UNKNOWN", {u"-1 = Unknown", u"17"}, 0},
        SelectCase{"OrderIgnoresCase", {"b2", "B1", "a3"}, u"", {u"a3", u"B1", u"b2"}, 0},
        SelectCase{"LatinOneCaseFolded", {"\xC3\x84X"}, u"\u00E4x", {u"\u00C4X"}, 0},
        SelectCase{"WholeTextOnly", {"100", "1000"}, u"10", {u"100", u"1000"}, 0},
        SelectCase{"DuplicateTextsKeepBoth", {"5", "5"}, u"5", {u"5", u"5"}, 0}),
    [](const auto& p) { return std::string(p.param.Name); });

struct FindCase {
  const char* Name;
  std::u16string Text;
  int Index;
};

void PrintTo(const FindCase& c, std::ostream* os) { *os << c.Name; }

class FindDeviceTest : public ::testing::TestWithParam<FindCase> {};

// The lookup returns a position in scan order: 999 stands at 0 and 2, and the first one wins.
// Unlike the selection in the list, it respects case, so -1 = UNKNOWN finds nothing and gives -1.
TEST_P(FindDeviceTest, FirstRecordWithExactlyThatSns) {
  const auto devLst = WithSns({"999", "-1 = Unknown", "999", "1000"});
  EXPECT_EQ(FindDeviceBySns(devLst, GetParam().Text), GetParam().Index);
}

INSTANTIATE_TEST_SUITE_P(Cases, FindDeviceTest,
                         ::testing::Values(FindCase{"First", u"999", 0}, FindCase{"Later", u"1000", 3},
                                           FindCase{"CaseSignificant", u"-1 = UNKNOWN", -1},
                                           FindCase{"Exact", u"-1 = Unknown", 1}, FindCase{"Empty", u"", -1},
                                           FindCase{"Missing", u"99", -1}),
                         [](const auto& p) { return std::string(p.param.Name); });

struct FilterCase {
  const char* Description;
  bool Listed;
};

void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.Description; }

class DescriptionFilterTest : public ::testing::TestWithParam<FilterCase> {};

// QUENTARIS TQ is exactly twelve characters long, so whatever follows it is ignored. QUENTARIS T
// is one short, and a leading blank shifts the text out of place; both are rejected.
TEST_P(DescriptionFilterTest, FirstTwelveCharactersCaseSensitive) {
  EXPECT_EQ(IsQuentarisDescription(GetParam().Description), GetParam().Listed);
}

// No name function is given here, so the tests are numbered; the descriptions hold blanks and
// couldn't serve as test names.
INSTANTIATE_TEST_SUITE_P(
    Cases, DescriptionFilterTest,
    ::testing::Values(FilterCase{"QUENTARIS TQ", true}, FilterCase{"QUENTARIS TQ-650", true},
                      FilterCase{"QUENTARIS TQX", true}, FilterCase{"quentaris tq", false},
                      FilterCase{"Quentaris TQ", false}, FilterCase{"QUENTARIS T", false},
                      FilterCase{" QUENTARIS TQ", false}, FilterCase{"", false},
                      FilterCase{"FT232R USB UART", false}));

}  // namespace
}  // namespace quentaris
