// A user's own S-function, built with the one compiler command the README
// gives and run beside the Throttle.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "kelvarn_run.hpp"

TEST(UserBlock, BuildsWithOneCompilerCommandAndRunsBesideTheThrottle)
{
    const auto dir = kvtest::scratch_dir("user_block");
    const std::string src = KELVARN_SOURCE_DIR "/examples/user_block/ProportionalController.c";
    const std::string cmd = "cc -shared -fPIC -fvisibility=hidden -DMATLAB_MEX_FILE -I" KELVARN_SOURCE_DIR
                            "/sdk/include '" + src + "' -o '" + (dir / "ProportionalController.so").string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

    auto r = kvtest::run_kelvarn("run " KELVARN_SOURCE_DIR "/examples/user_block/valve_control.json --quiet --plugins '" +
                                 dir.string() + "'");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Last row: the proportional loop settles close to the 6 g/s setpoint,
    // short of it by the offset a proportional controller keeps.
    std::stringstream out(r.out);
    std::string line, last;
    while (std::getline(out, line)) last = line;
    std::stringstream ss(last);
    std::vector<double> v;
    for (std::string c; std::getline(ss, c, ',');) v.push_back(std::strtod(c.c_str(), nullptr));
    ASSERT_EQ(v.size(), 4u) << last;
    EXPECT_EQ(v[0], 20.0);
    EXPECT_EQ(v[1], 0.006);
    EXPECT_GT(v[3], 0.005);
    EXPECT_LT(v[3], 0.006);
    // At equilibrium the valve passes what the opening the controller sets gives.
    EXPECT_NEAR(v[2], 0.4 + 40 * (0.006 - v[3]), 1e-6);
}
