/*
 * Checks the diff between two JSON state documents, from single values and lists up to whole
 * documents. Value equality decides whether something changed, the list rules decide how a changed
 * list is shown, and the document diff combines both under metadata, the record sections and the
 * data model's entities. Expected results are written as JSON text and compared in serialised
 * form, so the order of keys is part of the contract.
 */
#include "vorbix/utils/state_diff.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vorbix/utils/state_constants.hpp"

using vorbix::Json;
using vorbix::utils::state_diff::compute_state_diff;
namespace detail = vorbix::utils::state_diff::detail;

namespace {

Json J(const char* text) { return Json::parse(text); }

// Key order matters in the result, so compare the serialised form.
void expect_diff(const Json& old_state, const Json& new_state, const Json& expected) {
  // Serialised text also tells 1 from 1.0, which a comparison of JSON values would treat as equal.
  EXPECT_EQ(compute_state_diff(old_state, new_state).dump(), expected.dump())
      << "old " << old_state.dump() << "\nnew " << new_state.dump();
}

}  // namespace

TEST(StateDiff, RecordSectionsAreTheStateDocumentsSlugMaps) {
  using vorbix::utils::state_constants::RECORD_SECTIONS;
  // The comparison covers the order of the names as well as the set.
  EXPECT_EQ(std::vector<std::string_view>(RECORD_SECTIONS.begin(), RECORD_SECTIONS.end()),
            (std::vector<std::string_view>{"architecture", "data_flows", "tech_stack", "services", "capabilities",
                                           "surface_area"}));
}

TEST(StateDiff, ValueEqualityIsPythons) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Numbers compare by exact value across types. Converting 9007199254740993 to double would round
  // it to 9007199254740992 and hide the difference, and the largest unsigned 64-bit value must not
  // wrap to -1. true equals 1, so [1,2] differs from [1.0,true] because of its second element. Key
  // order in maps is ignored, order in lists is not.
  for (const Case& c : {
           Case{"1", "1.0", true},
           Case{"true", "1", true},
           Case{"false", "0.0", true},
           Case{"3", "3.5", false},
           Case{"9007199254740993", "9007199254740992.0", false},
           Case{"18446744073709551615", "-1", false},
           Case{R"({"a":1,"b":[1,2]})", R"({"b":[1.0,true],"a":true})", false},
           Case{R"({"a":1,"b":[1,2]})", R"({"b":[1.0,2],"a":true})", true},
           Case{"[1,2]", "[2,1]", false},
           Case{"null", "0", false},
           Case{R"("1")", "1", false},
           Case{"{}", "[]", false},
       }) {
    EXPECT_EQ(detail::values_equal(J(c.a), J(c.b)), c.equal) << c.a << " vs " << c.b;
    // Swapping the operands checks that equality is symmetric, whichever side holds the integer,
    // float or boolean.
    EXPECT_EQ(detail::values_equal(J(c.b), J(c.a)), c.equal) << c.b << " vs " << c.a;
  }
}

TEST(StateDiff, ListChanges) {
  struct Case {
    const char* old_list;
    const char* new_list;
    const char* change;
  };
  // Lists of scalars are compared by how often an element occurs, so reordering gives {} and going
  // from one "a" to two adds one "a". Lists holding maps are not matched element by element; a
  // change shows both lists whole as before and after.
  for (const Case& c : {
           Case{R"(["a","b"])", R"(["b","a"])", "{}"},
           Case{R"(["a"])", R"(["a","a"])", R"({"added":["a"]})"},
           Case{R"(["b","c","a"])", R"(["c"])", R"({"removed":["a","b"]})"},
           // 1.0 and true count as one element, shown as its first occurrence
           Case{R"([1,"x"])", R"([1.0,"y",true])", R"({"added":[1.0,"y"],"removed":["x"]})"},
           // ordered by text form: "10" < "9"; equal text forms keep first occurrence
           Case{"[]", R"([9,10,"9",9])", R"({"added":[10,9,9,"9"]})"},
           Case{"[]", "[1e-07, 2.0, null]", R"({"added":[1e-07,2.0,null]})"},
           Case{R"([{"a":1}])", R"([{"a":2}])", R"({"before":[{"a":1}],"after":[{"a":2}]})"},
           Case{"[]", R"([{"a":1}])", R"({"before":[],"after":[{"a":1}]})"},
           Case{R"([[1]])", R"([[1.0]])", "{}"},
       }) {
    EXPECT_EQ(detail::_diff_list(J(c.old_list), J(c.new_list)).dump(), J(c.change).dump())
        << c.old_list << " -> " << c.new_list;
  }
}

TEST(StateDiff, EqualDocumentsGiveTheEmptyMap) {
  const Json a = J(R"({"metadata":{"version":"2.0","serial":3},
                       "services":{"api":{"facts":["x","y"],"meta":{"a":1,"b":2}}},
                       "data_model":{"entities":{"user":{"attributes":["id"]}}}})");
  // The same content with other key order, and with 1 written as 1.0, must not count as a change.
  const Json b = J(R"({"data_model":{"entities":{"user":{"attributes":["id"]}}},
                       "services":{"api":{"meta":{"b":2,"a":1.0},"facts":["x","y"]}},
                       "metadata":{"serial":3,"version":"2.0"}})");
  expect_diff(a, b, Json::object());
  // Null and an array both read as an empty document, so there is nothing to report between them.
  expect_diff(nullptr, Json::array(), Json::object());
  // Keys the diff does not read.
  expect_diff(J(R"({"other":1,"data_model":{"notes":"a"}})"), J(R"({"other":2,"data_model":{"notes":"b"}})"),
              Json::object());
}

TEST(StateDiff, EverythingAddedFromANullDocument) {
  const Json next = J(R"({"metadata":{"version":"2.0","serial":1},
                          "data_flows":{"checkout":{"description":"pay","steps":[]}},
                          "data_model":{"entities":{"order":{"domain":"sales"}}}})");
  // Metadata keys come out sorted, serial before version, although the input has them the other
  // way round. An added entry starts with its status, followed by its fields, including empty ones
  // such as steps.
  expect_diff(nullptr, next, J(R"({
      "metadata":{"serial":{"before":null,"after":1},"version":{"before":null,"after":"2.0"}},
      "data_flows":{"checkout":{"_status":"added","description":"pay","steps":[]}},
      "data_model":{"entities":{"order":{"_status":"added","domain":"sales"}}}})"));
}

TEST(StateDiff, EntryChanges) {
  const Json old_state = J(R"({
      "metadata":{"serial":1},
      "architecture":{"api":{"type":"service","count":3,"note":null,"tags":["a","b"]},
                      "gone":{"type":"db"},
                      "scalar":"old"},
      "services":{"svc":{"config":{"db":{"host":"a","port":1}},"facts":[{"k":1}]}},
      "surface_area":{"e":{"facts":["x"]}}})");
  // Dropping "note" is no change, as a missing field reads as null, and neither is 3 turning into
  // 3.0. Reordering "tags" is one, because equality respects list order.
  const Json new_state = J(R"({
      "metadata":{"serial":1},
      "architecture":{"api":{"type":"service","count":3.0,"tags":["b","a"]},
                      "scalar":"new",
                      "zeta":{"_status":"custom","x":1}},
      "services":{"svc":{"config":{"db":{"host":"b","port":1}},"facts":[{"k":2}]}},
      "surface_area":{"e":{"facts":["x","x"]}}})");
  // "tags" therefore marks the entry as modified while its list diff is empty, as the counts
  // agree. A removed entry carries only its status. The data's own "_status" in "zeta" replaces
  // the "added" marker, and nested maps are followed down to the single field that changed.
  // Unchanged metadata is left out altogether.
  expect_diff(old_state, new_state, J(R"({
      "architecture":{
        "api":{"_status":"modified","tags":{}},
        "gone":{"_status":"removed"},
        "scalar":{"_status":"modified","before":"old","after":"new"},
        "zeta":{"_status":"custom","x":1}},
      "services":{"svc":{"_status":"modified",
        "config":{"db":{"host":{"before":"a","after":"b"}}},
        "facts":{"before":[{"k":1}],"after":[{"k":2}]}}},
      "surface_area":{"e":{"_status":"modified","facts":{"added":["x"]}}}})"));
}

TEST(StateDiff, EmptyOrMalformedPartsCountAsEmptyMaps) {
  const Json next = J(R"({"tech_stack":{"go":{"type":"language"}}})");
  // The last text is a whole document that is not a map; the others put null, a falsy scalar or an
  // empty container in place of the section.
  for (const char* old_text : {R"({"tech_stack":null})", R"({"tech_stack":false})", R"({"tech_stack":0})",
                               R"({"tech_stack":""})", R"({"tech_stack":[]})", R"({"tech_stack":{}})", "[1]"}) {
    expect_diff(J(old_text), next, J(R"({"tech_stack":{"go":{"_status":"added","type":"language"}}})"));
  }
  expect_diff(J(R"({"data_model":null})"), J(R"({"data_model":{"entities":{"u":{}}}})"),
              J(R"({"data_model":{"entities":{"u":{"_status":"added"}}}})"));
  expect_diff(J(R"({"metadata":null})"), J(R"({"metadata":{"v":1}})"), J(R"({"metadata":{"v":{"before":null,"after":1}}})"));
}

TEST(StateDiff, ResultOrderIsMetadataSectionsThenDataModel) {
  // The sections are listed out of order here, so the result's order cannot simply follow the
  // input.
  const Json old_state = J(R"({"surface_area":{"a":{}},"data_model":{"entities":{"e":{}}},"metadata":{"v":1},
                               "architecture":{"x":{}}})");
  // Against an empty new state everything counts as a change, so all four parts appear in the
  // result.
  const Json diff = compute_state_diff(old_state, Json::object());
  std::vector<std::string> keys;
  for (auto it = diff.begin(); it != diff.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"metadata", "architecture", "surface_area", "data_model"}));
  // The inputs are left as they were.
  EXPECT_EQ(old_state.size(), 4u);
}
