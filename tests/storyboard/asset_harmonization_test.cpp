/*
 * Feeds small JSON tables of storyboard units through the asset harmonizing pass and the separate
 * dependency pass, then checks the preparation status that the bindings end with. Helpers build
 * the bindings, units and dependency lists, and the service edits the units in place. A flattening
 * helper turns each binding into one string, so a whole run is compared with a plain list. The
 * cases pin down which input wins when images, skips, unfinished masters and regeneration meet on
 * the same asset state.
 */
#include "services/storyboard/storyboard_asset_service.h"

#include <gtest/gtest.h>

namespace zorvan {
namespace asset_harmonization_test {
namespace {

using S = StoryboardAssetService;
using Strings = std::vector<std::string>;

// The defaults describe a new prop that still waits for its image. The name repeats the id, so a
// test only has to vary the id and the state.
Json binding(const std::string& id, const std::string& state, const std::string& decision = "NEW",
             Json extra = Json::object()) {
    Json b = {{"asset_id", id},
              {"asset_type", "PROP"},
              {"name", id},
              {"state_name", state},
              {"decision", decision},
              {"image_prompt", "提示词"},
              {"reference_image_path", ""},
              {"preparation_status", "PENDING_IMAGE"}};
    // Merged last so that extra replaces defaults of the same key, for example preparation_status,
    // as well as adding keys such as depends_on.
    b.update(extra);
    return b;
}

Json master_of(const std::string& id) {
    // The inner Json{...} keeps the two pairs together as one object in the array. Its id and
    // state are the key that binding(id, "五官身份母版") provides, which is how a test supplies the
    // master.
    return Json::array({Json{{"asset_id", id}, {"state_name", "五官身份母版"}}});
}

Json unit(int index, Json bindings) {
    return Json{{"unit_index", index}, {"segments", Json::array()}, {"asset_bindings", std::move(bindings)}};
}

// "status" or "status path" of every binding, units in list order.
Strings statuses(const Json& units) {
    // A skip reason is appended in parentheses as well, so SKIPPED with the reason 先不拍 reads
    // "SKIPPED (先不拍)".
    Strings out;
    for (const auto& u : units) {
        for (const auto& b : u["asset_bindings"]) {
            std::string entry = b["preparation_status"];
            // Only an empty path is left out and nothing is trimmed here, so blanks around a
            // stored path stay visible in the result.
            if (!b.value("reference_image_path", std::string()).empty()) {
                entry += " " + b["reference_image_path"].get<std::string>();
            }
            // Tests for the key and not for the status. A case that starts with a skip and expects
            // plain "BOUND a.png" therefore also proves that the reason was removed.
            if (b.contains("skip_reason")) {
                entry += " (" + b["skip_reason"].get<std::string>() + ")";
            }
            out.push_back(entry);
        }
    }
    return out;
}

TEST(StoryboardHarmonization, StatusMachine) {
    // The state is spelled out as 基础状态 while most cases bind PROP_A with an empty state. They
    // match because an empty state name counts as 基础状态.
    const Json local_bound =
        Json::array({binding("PROP_A", "基础状态", "REUSE", {{"reference_image_path", "a.png"}})});
    const Json local_skipped = Json::array({binding(
        "PROP_A", "基础状态", "NEW", {{"preparation_status", "SKIPPED"}, {"skip_reason", "先不拍"}})});
    struct Case {
        std::string name;
        Json units;
        // Bindings the project already holds. They supply images and skips for the same asset and
        // state, but a master found only here does not release a dependent state. The master must
        // also be bound in the units, where it picks up m.png.
        Json local;
        // Empty for no regeneration, "id|state" for a single state, or a bare id for all states of
        // that asset. A match blocks both the inherited image and the skip.
        std::string regenerate;
        // Follows the list order of the units, even where they are processed in another order.
        Strings expected;
    };
    // In the first case unit 2 is handled before unit 5 although it is listed second, so unit 5
    // can inherit from it. The inherited path arrives trimmed as a.png, while the source keeps "
    // a.png ", hence the double space in its expected entry.
    const std::vector<Case> cases = {
        {"a later unit inherits an earlier unit's image (unit order, not list order)",
         Json::array(
             {unit(5, Json::array({binding("PROP_A", "")})),
              unit(2, Json::array({binding("PROP_A", "", "NEW", {{"reference_image_path", " a.png "}})}))}),
         Json::array(),
         "",
         {"BOUND a.png", "BOUND  a.png "}},
        {"the project's image",
         Json::array({unit(1, Json::array({binding("PROP_A", "")}))}),
         local_bound,
         "",
         {"BOUND a.png"}},
        {"the regenerated state inherits nothing",
         Json::array({unit(1, Json::array({binding("PROP_A", "")}))}),
         local_bound,
         "PROP_A|基础状态",
         {"PENDING_IMAGE"}},
        {"a bare id regenerates every state",
         Json::array({unit(1, Json::array({binding("PROP_A", "基础状态")}))}),
         local_bound,
         "PROP_A",
         {"PENDING_IMAGE"}},
        {"another state is not regenerated",
         Json::array({unit(1, Json::array({binding("PROP_A", "")}))}),
         local_bound,
         "PROP_A|破损",
         {"BOUND a.png"}},
        {"a reuse without an image",
         Json::array({unit(1, Json::array({binding("PROP_A", "", "REUSE")}))}),
         Json::array(),
         "",
         {"MISSING_REFERENCE"}},
        {"a state waits for its master",
         Json::array({unit(
             1, Json::array({binding("CHR_A", "少年", "STATE", {{"depends_on", master_of("CHR_A")}})}))}),
         Json::array(),
         "",
         {"WAITING_MASTER"}},
        {"a master bound elsewhere does not release it",
         Json::array({unit(
             1, Json::array({binding("CHR_A", "少年", "STATE", {{"depends_on", master_of("CHR_A")}})}))}),
         Json::array({binding("CHR_A", "五官身份母版", "NEW", {{"reference_image_path", "m.png"}})}),
         "",
         {"WAITING_MASTER"}},
        {"a master of this episode releases it",
         Json::array({unit(1, Json::array({binding("CHR_A", "五官身份母版")})),
                      unit(2, Json::array({binding("CHR_A", "少年", "STATE",
                                                   {{"depends_on", master_of("CHR_A")}})}))}),
         Json::array({binding("CHR_A", "五官身份母版", "NEW", {{"reference_image_path", "m.png"}})}),
         "",
         {"BOUND m.png", "PENDING_IMAGE"}},
        {"no reference needed",
         Json::array({unit(
             1, Json::array({binding("PROP_A", "", "NEW",
                                     {{"requires_reference", false},
                                      {"reference_image_path", "x.png"},
                                      {"depends_on", master_of("X")}}),
                             binding("PROP_B", "", "NO_ASSET", {{"reference_image_path", "y.png"}})}))}),
         Json::array(),
         "",
         {"NOT_REQUIRED", "NOT_REQUIRED y.png"}},
        {"a user's skip survives the run",
         Json::array({unit(
             1, Json::array({binding("PROP_A", "", "NEW",
                                     {{"preparation_status", "SKIPPED"}, {"skip_reason", "以后再传"}})}))}),
         Json::array(),
         "",
         {"SKIPPED (以后再传)"}},
        {"a skipped registry record skips a new binding",
         Json::array(
             {unit(1, Json::array({binding("PROP_A", "")})), unit(2, Json::array({binding("PROP_A", "")}))}),
         local_skipped,
         "",
         {"SKIPPED (先不拍)", "SKIPPED (先不拍)"}},
        {"a skip without a reason gets the user's",
         Json::array(
             {unit(1, Json::array({binding("PROP_A", "", "NEW", {{"preparation_status", "SKIPPED"}})}))}),
         Json::array(),
         "",
         {"SKIPPED (用户选择跳过本次上传)"}},
        {"a reference path still binds",
         Json::array({unit(1, Json::array({binding("PROP_A", "", "NEW",
                                                   {{"preparation_status", "SKIPPED"},
                                                    {"skip_reason", "以后再传"},
                                                    {"reference_image_path", "a.png"}})}))}),
         Json::array(),
         "",
         {"BOUND a.png"}},
        {"a regenerated state loses its skip",
         Json::array({unit(
             1, Json::array({binding("PROP_A", "", "NEW",
                                     {{"preparation_status", "SKIPPED"}, {"skip_reason", "以后再传"}})}))}),
         local_skipped,
         "PROP_A",
         {"PENDING_IMAGE"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The pass writes into its first argument and the table is const, so each case works on a
        // copy.
        Json units = c.units;
        S::_harmonize_assets(units, c.local, c.regenerate);
        EXPECT_EQ(statuses(units), c.expected);
    }
}

TEST(StoryboardHarmonization, DecisionsDependenciesAndChecks) {
    Json units = Json::array(
        {unit(1, Json::array({binding("PROP_A", ""), binding("PROP_B", "", "NEW",
                                                             {{"requires_reference", false},
                                                              {"reference_image_path", "b.png"},
                                                              {"depends_on", master_of("X")}})}))});
    const Json local =
        Json::array({binding("PROP_A", "基础状态", "NEW", {{"reference_image_path", "a.png"}})});
    S::_harmonize_assets(units, local);
    const Json& a = units[0]["asset_bindings"][0];
    // The binding came in as NEW with no image. Finding a.png in the project turns the decision
    // into REUSE.
    EXPECT_EQ(a["decision"], "REUSE");
    const Json& b = units[0]["asset_bindings"][1];
    // With requires_reference false, both the path and the dependencies are wiped. A NO_ASSET
    // decision alone leaves the path, as "NOT_REQUIRED y.png" in the table above shows.
    EXPECT_EQ(b["reference_image_path"], "");
    EXPECT_EQ(b["depends_on"], Json::array());
    // PROP_A is bound and PROP_B needs no reference, so a binding without an image does not fail
    // the check when none is required.
    EXPECT_EQ(units[0]["checks"]["assets_bound"], true);
    EXPECT_TRUE(units[0].contains("copy_prompt"));
    // The regenerated state keeps its NEW decision.
    Json fresh = Json::array({unit(1, Json::array({binding("PROP_A", "")}))});
    S::_harmonize_assets(fresh, local, "PROP_A|基础状态");
    EXPECT_EQ(fresh[0]["asset_bindings"][0]["decision"], "NEW");
}

TEST(StoryboardHarmonization, DependencyPassAfterUserActions) {
    Json units = Json::array(
        {unit(1, Json::array({binding("CHR_A", "五官身份母版")})),
         unit(2,
              Json::array({binding("CHR_A", "少年", "STATE", {{"depends_on", master_of("CHR_A")}}),
                           binding("CHR_A", "青年", "REUSE",
                                   {{"depends_on", Json::array({"坏的", Json{{"asset_id", "CHR_A"}}})}})}))});
    // Sets the master's status and path on a fresh copy and runs only the dependency pass, so no
    // call sees the outcome of an earlier one.
    auto after = [&](const std::string& master_status, const std::string& path) {
        Json copy = units;
        copy[0]["asset_bindings"][0]["preparation_status"] = master_status;
        copy[0]["asset_bindings"][0]["reference_image_path"] = path;
        S::_apply_dependency_status(copy);
        return statuses(copy);
    };
    // The 青年 state depends on (CHR_A, 基础状态), which nothing here provides.
    EXPECT_EQ(after("PENDING_IMAGE", ""), (Strings{"PENDING_IMAGE", "WAITING_MASTER", "WAITING_MASTER"}));
    // A bound master releases 少年 to PENDING_IMAGE but does not lend it m.png. The extra
    // parentheses stop the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(after("BOUND", "m.png"), (Strings{"BOUND m.png", "PENDING_IMAGE", "WAITING_MASTER"}));
    // A skipped master counts as finished too, otherwise the states derived from it would wait for
    // an image that is not coming.
    EXPECT_EQ(after("SKIPPED", ""), (Strings{"SKIPPED", "PENDING_IMAGE", "WAITING_MASTER"}));
    // The master's prompt regenerated: back to waiting.
    EXPECT_EQ(after("PENDING_IMAGE", ""), (Strings{"PENDING_IMAGE", "WAITING_MASTER", "WAITING_MASTER"}));
    // Without unfinished dependencies a reuse is missing its reference.
    Json reuse = Json::array(
        {unit(1, Json::array({binding("CHR_A", "青年", "REUSE", {{"depends_on", Json::array({"坏的"})}})}))});
    // The only dependency is a bare string instead of an object. It is ignored, so the state does
    // not wait and falls through to the missing reference.
    S::_apply_dependency_status(reuse);
    EXPECT_EQ(statuses(reuse), Strings{"MISSING_REFERENCE"});
}

} // namespace
} // namespace asset_harmonization_test
} // namespace zorvan
