#include <gtest/gtest.h>

#include "console/AuthSwitch.h"

namespace qm {
namespace {

struct SwitchCase {
    const char* name;
    int index;
    CredentialBoxes before;
    AccountSource account;
    CredentialBoxes after;
};

const AccountSource kPc01{QStringLiteral("PC01"), QStringLiteral("op1"), "host", "login"};

class AuthSwitch : public testing::TestWithParam<SwitchCase> {};

TEST_P(AuthSwitch, LeavesTheBoxesAsExpected) {
    const SwitchCase& c = GetParam();
    const CredentialBoxes after = switchAuthentication(c.index, c.before, c.account);
    EXPECT_EQ(after.user, c.after.user);
    EXPECT_EQ(after.password, c.after.password);
    EXPECT_EQ(after.enabled, c.after.enabled);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AuthSwitch,
    testing::Values(
        SwitchCase{"WindowsFillsAccountAndDisables",
                   1,
                   {"sa", "secret", true},
                   kPc01,
                   {"PC01\\op1", "", false}},
        SwitchCase{
            "SqlServerEmptiesUserAndEnables", 0, {"PC01\\op1", "", false}, kPc01, {"", "", true}},
        SwitchCase{
            "NoSelectionOnlyEmptiesPassword", -1, {"sa", "secret", true}, kPc01, {"sa", "", true}},
        SwitchCase{"NoSelectionKeepsWindowsState",
                   -1,
                   {"PC01\\op1", "typed", false},
                   kPc01,
                   {"PC01\\op1", "", false}},
        SwitchCase{"UnsetVariablesWithoutStandInsGiveLoneBackslash",
                   1,
                   {"x", "y", true},
                   {std::nullopt, std::nullopt, "", ""},
                   {"\\", "", false}},
        SwitchCase{"UnsetVariablesTakeHostAndLoginName",
                   1,
                   {"", "", true},
                   {std::nullopt, std::nullopt, "build7", "alice"},
                   {"build7\\alice", "", false}},
        SwitchCase{"EmptyButSetVariableIsUsedAsIs",
                   1,
                   {"", "", true},
                   {QString(""), std::nullopt, "build7", "alice"},
                   {"\\alice", "", false}}),
    [](const testing::TestParamInfo<SwitchCase>& info) { return std::string(info.param.name); });

TEST(SystemAccountSource, ReadsTheVariablesOnlyWhenSet) {
    qputenv("COMPUTERNAME", "PC01");
    qunsetenv("USERNAME");
    const AccountSource source = systemAccountSource();
    EXPECT_EQ(source.computerName, std::optional<QString>("PC01"));
    EXPECT_FALSE(source.userName.has_value());
    // The stand-ins name this machine and account.
    EXPECT_FALSE(source.hostName.isEmpty());
    EXPECT_FALSE(source.loginName.isEmpty());
    EXPECT_EQ(accountText(source), "PC01\\" + source.loginName);
    qunsetenv("COMPUTERNAME");
}

}  // namespace
}  // namespace qm
