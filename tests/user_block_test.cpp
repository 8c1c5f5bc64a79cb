// A user's own S-function, built with the one compiler command the README
// gives and run beside the Throttle.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "kelvarn_run.hpp"

namespace {

// The one compiler command of the README; its output (the compiler's and
// linker's messages) in `log`.
int build_plugin(const std::string &source, const std::filesystem::path &library, std::string &log)
{
    const std::string log_file = library.string() + ".log";
    const std::string cmd = "cc -shared -fPIC -fvisibility=hidden -DMATLAB_MEX_FILE -I" KELVARN_SOURCE_DIR
                            "/sdk/include '" + source + "' -Wl,--no-undefined -lm -o '" + library.string() + "' >'" +
                            log_file + "' 2>&1";
    const int status = std::system(cmd.c_str());
    log = kvtest::read_file(log_file);
    return status;
}

} // namespace

TEST(UserBlock, BuildsWithOneCompilerCommandAndRunsBesideTheThrottle)
{
    const auto dir = kvtest::scratch_dir("user_block");
    std::string log;
    ASSERT_EQ(build_plugin(KELVARN_SOURCE_DIR "/examples/user_block/ProportionalController.c",
                           dir / "ProportionalController.so", log), 0) << log;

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

TEST(UserBlock, TheCommonCallsOfUsersSourcesBuildWithOneCommandAndRun)
{
    // Contiguous inputs, data types, tunable parameters, user data, mxCalloc,
    // mexErrMsgTxt, stop requests: the source builds and links with nothing
    // left undefined, and runs.
    const auto dir = kvtest::scratch_dir("user_style");
    std::string log;
    ASSERT_EQ(build_plugin(KELVARN_SOURCE_DIR "/tests/plugins/user_style.c", dir / "UserStyle.so", log), 0) << log;
    kvtest::write_file(dir / "model.json", R"({"solver": {"stop_time": 4, "step": 1}, "blocks": {
        "u": {"sfunction": "UserStyle", "parameters": [{"gain": 0.5, "stop_at": 2}, "mine"], "inputs": [[3, 5]]}}})");
    auto r = kvtest::run_kelvarn("run model.json --plugins .", dir.string());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "time,u.0[0],u.0[1],u.0[2]\n0,4,1,1\n1,4,2,1\n2,4,3,1\n");
}

TEST(UserBlock, ACallTheInterfaceLacksFailsTheBuildNamingIt)
{
    // Work vectors of any data type (DWork) are not part of the interface:
    // the build fails at link time and names the call, instead of a plug-in
    // that fails when it is loaded.
    const auto dir = kvtest::scratch_dir("user_missing_call");
    kvtest::write_file(dir / "UsesDWork.c", R"(#define S_FUNCTION_NAME UsesDWork
#define S_FUNCTION_LEVEL 2
#include "simstruc.h"
static void mdlInitializeSizes(SimStruct *S)
{
    ssSetNumSFcnParams(S, 0);
    ssSetNumDWork(S, 1);
}
static void mdlInitializeSampleTimes(SimStruct *S) { ssSetSampleTime(S, 0, CONTINUOUS_SAMPLE_TIME); }
static void mdlOutputs(SimStruct *S, int_T tid) { UNUSED_ARG(S); UNUSED_ARG(tid); }
static void mdlTerminate(SimStruct *S) { UNUSED_ARG(S); }
#include "simulink.c"
)");
    std::string log;
    EXPECT_NE(build_plugin((dir / "UsesDWork.c").string(), dir / "UsesDWork.so", log), 0) << log;
    EXPECT_NE(log.find("undefined reference to `ssSetNumDWork'"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(dir / "UsesDWork.so"));
}
