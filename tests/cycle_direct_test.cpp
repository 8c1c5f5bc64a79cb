// examples/cycle_direct.json, the chiller of examples/cycle.json without
// memory blocks, its loop solved by the host, on the shortened run of
// cycle_test.cpp (the speed step at 40 s, the stop at 80 s): the same
// steady states as the memory version, results that do not depend on the
// output interval, and a speed step without the memory version's one-step
// staircase.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "kelvarn_csv.hpp"
#include "kelvarn_run.hpp"

namespace {

constexpr double T_STEP = 40.0, T_STOP = 80.0;

// The example shortened, recorded every `interval` seconds; `start`, when
// given, sets the memory blocks' initial values from its first row.
kvtest::Csv run_cycle(const std::string &example, double interval, const kvtest::Csv *start = nullptr)
{
    SCOPED_TRACE(example + " at an output interval of " + std::to_string(interval) + " s");
    std::ifstream in(KELVARN_SOURCE_DIR "/examples/" + example + ".json");
    nlohmann::json model = nlohmann::json::parse(in, nullptr, true, /*ignore_comments=*/true);
    model["solver"]["stop_time"] = T_STOP;
    model["solver"]["output_interval"] = interval;
    model["blocks"]["speed"]["time"] = T_STEP;
    if (start && !start->rows.empty()) {
        // What the memory blocks hand on at t = 0 is what the blocks
        // compute there: the condenser then starts with the charge the
        // direct version starts with (it keeps its charge, and the charge
        // its zones hold depends on its inlet).
        model["blocks"]["suction"]["initial"] = start->at(0, "compressor.0[0]");
        model["blocks"]["condenser_inlet"]["initial"] = {start->at(0, "valve.0[0]"), start->at(0, "valve.0[0]"),
                                                         start->at(0, "compressor.0[1]"), start->at(0, "condenser.1[1]")};
    }
    // A folder of this process's own: the tests of this file run side by side.
    const auto dir = kvtest::scratch_dir("cycle_direct_" + example + "_" + std::to_string(int(interval * 10)) + "_" +
                                         std::to_string(::getpid()));
    kvtest::write_file(dir / "model.json", model.dump(1));
    const auto r = kvtest::run_kelvarn("run '" + (dir / "model.json").string() + "' --quiet");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return kvtest::parse_csv(r.out);
}

// Row index by time (rounded to 1e-6 s).
std::map<long long, std::size_t> rows_by_time(const kvtest::Csv &c)
{
    std::map<long long, std::size_t> m;
    for (std::size_t k = 0; k < c.rows.size(); ++k) m[std::llround(c.at(k, "time") * 1e6)] = k;
    return m;
}

double rel(double a, double b) { return std::fabs(a - b) / std::fabs(b); }

class CycleDirect : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // A run that fails leaves an empty table, which every test below
        // then fails on (its rows are looked up by time).
        direct_ = new kvtest::Csv(run_cycle("cycle_direct", 0.5));
        memory_ = new kvtest::Csv(run_cycle("cycle", 0.5, direct_));
        fine_ = new kvtest::Csv(run_cycle("cycle_direct", 0.1));
    }
    static void TearDownTestSuite()
    {
        delete memory_;
        delete direct_;
        delete fine_;
    }
    void SetUp() override
    {
        ASSERT_FALSE(memory_->rows.empty() || direct_->rows.empty() || fine_->rows.empty()) << "a run failed";
    }
    static kvtest::Csv *memory_, *direct_, *fine_;
};
kvtest::Csv *CycleDirect::memory_, *CycleDirect::direct_, *CycleDirect::fine_;

TEST_F(CycleDirect, SteadyStatesAreThoseOfTheMemoryVersion)
{
    const auto mem = rows_by_time(*memory_), dir = rows_by_time(*direct_);
    for (const double t : {T_STEP - 0.5, T_STOP}) {
        SCOPED_TRACE("t = " + std::to_string(t) + " s");
        const std::size_t a = mem.at(std::llround(t * 1e6)), b = dir.at(std::llround(t * 1e6));
        // The cycle's pressures, flow, enthalpies, power and heat: 1e-6,
        // the stopping rule of the blocks' own searches, and the charge
        // the condenser holds: both versions start with one charge, and the
        // condenser makes up the share of it its inputs move over about a
        // second, which the memory version's inputs move a step later
        // (2.1e-6 seen); the condenser's outlet pressure 2 P - P_in doubles
        // what its mean pressure differs by. At 39.5 s the two versions'
        // difference is still a slow oscillation of the charge between them
        // (1e-6 to 7e-6 in the subcooling's heat and the superheat between
        // 10 and 40 s): 3.9e-6 seen.
        for (const char *s : {"condenser.1[1]", "compressor.0[0]", "valve.0[0]", "compressor.0[1]", "evaporator.0[9]",
                              "condenser.0[0]", "compressor.0[2]", "condenser.0[3]", "evaporator.0[10]"})
            EXPECT_LE(rel(direct_->at(b, s), memory_->at(a, s)), 6e-6) << s;
        EXPECT_LE(rel(direct_->at(b, "condenser.0[20]"), memory_->at(a, "condenser.0[20]")), 6e-6);
        // The evaporator's capacity: the same slow oscillation, 4.2e-6 seen.
        const auto q = [](const kvtest::Csv &c, std::size_t k) { return c.at(k, "evaporator.0[4]") + c.at(k, "evaporator.0[5]"); };
        EXPECT_LE(rel(q(*direct_, b), q(*memory_, a)), 6e-6);
        // The liquid zone (its length, heat and the subcooling, small
        // differences of the states) still drifts slowly, and the memory
        // version's one-step delay moves it by 1.2e-5 between output
        // intervals of 0.5 and 0.25 s: up to 1.1e-4 seen here, within what
        // CVODE's own tolerance leaves it (the direct version's liquid
        // length at 80 s moves by 1.7e-4 from rtol 1e-6 to 1e-8).
        for (const char *s : {"condenser.1[3]", "condenser.0[14]", "condenser.0[2]"})
            EXPECT_LE(rel(direct_->at(b, s), memory_->at(a, s)), 2e-4) << s;
    }
}

TEST_F(CycleDirect, EnergyBalancesAtTheEndOfEachSteadyPeriod)
{
    // Evaporator heat + compressor power = the condenser's air-side heat +
    // the compressor's loss W - m (h_dis - h_suc), as for the memory
    // version (cycle_test.cpp), here with every signal of one evaluation:
    // within 1e-4 of the condenser heat (its states still move, the
    // searches stop at 1e-6); the evaporator's glycol side equals its
    // refrigerant side to 2e-6: its search stops at 1e-6, and it works with
    // the loop's guess of the valve's flow, which is within the loop's
    // tolerance (2.5e-7) of the recorded flow (1.2e-6 seen).
    const auto dir = rows_by_time(*direct_);
    for (const double t : {T_STEP - 0.5, T_STOP}) {
        SCOPED_TRACE("t = " + std::to_string(t) + " s");
        const std::size_t k = dir.at(std::llround(t * 1e6));
        const kvtest::Csv &c = *direct_;
        const double m = c.at(k, "valve.0[0]"), W = c.at(k, "compressor.0[2]");
        const double h_dis = c.at(k, "compressor.0[1]"), h_suc = c.at(k, "evaporator.0[9]"), h_out = c.at(k, "condenser.0[0]");
        const double Q_evap = c.at(k, "evaporator.0[4]") + c.at(k, "evaporator.0[5]");
        const double Q_cond = c.at(k, "condenser.0[12]") + c.at(k, "condenser.0[13]") + c.at(k, "condenser.0[14]");
        const double Q_loss = W - m * (h_dis - h_suc);
        EXPECT_GT(Q_loss, 0.0);
        EXPECT_LT(Q_loss, 0.5 * W);
        EXPECT_NEAR(Q_evap + W, Q_cond + Q_loss, 1e-4 * Q_cond);
        EXPECT_NEAR(Q_evap, m * (h_suc - h_out), 2e-6 * Q_evap);
        EXPECT_NEAR(c.at(k, "condenser.0[3]"), Q_cond, 1e-4 * Q_cond);
    }
}

TEST_F(CycleDirect, ResultsDoNotDependOnTheOutputInterval)
{
    // Every recorded signal at the times both runs share (every 0.5 s),
    // relative to the signal's largest size over the run. The derivatives
    // of port 2 are those of the condenser's last derivative call, a
    // solver point that depends on the grid by nature, and are left out.
    const auto fine = rows_by_time(*fine_);
    std::size_t compared = 0;
    for (std::size_t c = 1; c < direct_->columns.size(); ++c) {
        const std::string &name = direct_->columns[c];
        if (name.rfind("condenser.2[", 0) == 0) continue;
        double scale = 0.0;
        for (const auto &row : direct_->rows) scale = std::max(scale, std::fabs(row[c]));
        // Subcooling, the heat of the two-phase and liquid zones, the
        // vapour-zone length and the evaporator's two-phase area share are
        // small differences of the states, which CVODE keeps to its rtol of
        // 1e-6 (up to 7.5e-6 seen in the pressure just after the step, where
        // the speed jumps inside the solver's history): up to 7e-5 seen in
        // the subcooling there (a loop tolerance ten times tighter changes
        // that little), against 4e-2 with memory blocks.
        const bool difference = name == "condenser.0[2]" || name == "condenser.0[13]" || name == "condenser.0[14]" ||
                                name == "condenser.0[18]" || name == "evaporator.0[3]" || name == "condenser.1[3]";
        double worst = 0.0;
        for (std::size_t k = 0; k < direct_->rows.size(); ++k) {
            const auto it = fine.find(std::llround(direct_->at(k, "time") * 1e6));
            ASSERT_NE(it, fine.end());
            worst = std::max(worst, std::fabs(direct_->rows[k][c] - fine_->rows[it->second][c]) / scale);
        }
        // The condenser measures the share of its charge its inputs move
        // once per major step and makes it up over about a second: the
        // grid of major steps moves the states by up to 2.3e-5 of their
        // scale (2.6e-4 to 3.1e-4 in the small differences and the liquid
        // zone's length, as the solver's path goes) early in the run.
        EXPECT_LE(worst, difference ? 4e-4 : 5e-5) << name;
        ++compared;
    }
    EXPECT_GT(compared, 40u);
}

TEST_F(CycleDirect, TheSpeedStepHasNoOneStepStaircase)
{
    // At the step the suction pressure falls at once and then recovers
    // smoothly as the condenser follows (a small overshoot, 3e-4, as its
    // slow states settle), never below its value at the step, each row
    // moving it less than the first row after the step; the superheat
    // jumps up at the step and stays below that. Through memory blocks the
    // pressure first undershoots the new value by 3 % for one step.
    const auto by = rows_by_time(*direct_);
    const std::size_t k0 = by.at(std::llround(T_STEP * 1e6));
    const auto p = [&](std::size_t k) { return direct_->at(k, "compressor.0[0]"); };
    const double first = p(k0 + 1) - p(k0);
    EXPECT_GT(first, 0.0);
    for (std::size_t k = k0 + 1; k < direct_->rows.size(); ++k) {
        SCOPED_TRACE("t = " + std::to_string(direct_->at(k, "time")) + " s");
        EXPECT_GT(p(k), p(k0));
        EXPECT_LT(direct_->at(k, "evaporator.0[10]"), direct_->at(k0, "evaporator.0[10]"));
        if (k > k0 + 1) {
            EXPECT_LT(std::fabs(p(k) - p(k - 1)), first);
        }
    }
    const auto mem = rows_by_time(*memory_);
    const double p_mem_min = memory_->at(mem.at(std::llround(T_STEP * 1e6)), "compressor.0[0]");
    const double p_mem_end = memory_->at(memory_->rows.size() - 1, "compressor.0[0]");
    EXPECT_LT(p_mem_min, 0.99 * p_mem_end) << "the memory version's staircase, for contrast";
}

} // namespace

namespace {

// R32 at 20 degC air, the valve 0.2 open, 70 rev/s stepped to 77 at 60 s,
// started at its equilibrium: after the step the condensing pressure climbs
// towards the critical point (51 to 57 bar in 3.5 s) and the discharge,
// 140 K superheated, needs ever more of the tube, until the vapour zone no
// longer fits beside the liquid zone. The solver meets that first at a
// point between major steps and stops there; the Condenser says why at
// that point, and the host's line points to it.
TEST(CycleDirectEnvelope, AVapourZoneOutgrowingTheTubeBetweenMajorStepsIsExplained)
{
    std::ifstream in(KELVARN_SOURCE_DIR "/examples/cycle_direct.json");
    nlohmann::json m = nlohmann::json::parse(in, nullptr, true, /*ignore_comments=*/true);
    m["solver"]["stop_time"] = 66;
    m["solver"]["start"] = "steady";
    for (const char *b : {"compressor", "condenser", "evaporator"}) m["blocks"][b]["parameters"][1] = "R32";
    m["blocks"]["valve"]["parameters"][1] = "R32";
    m["blocks"]["condenser"]["inputs"][1][0] = 293.15;
    m["blocks"]["opening"]["value"] = 0.2;
    m["blocks"]["speed"]["before"] = 70;
    m["blocks"]["speed"]["after"] = 77;
    // Near the equilibrium (the envelope bench's solved states).
    m["blocks"]["condenser"]["parameters"][3]["Condenser_P_inicial"] = 5142196.0;
    m["blocks"]["condenser"]["parameters"][3]["Condenser_L3_inicial"] = 0.61523;
    m["blocks"]["condenser"]["parameters"][3]["Condenser_h3_inicial"] = 243509.0;
    m["loops"]["start"] = {{"valve.0[0]", 0.005774}, {"condenser.1[1]", 5142196.0}, {"evaporator.0[9]", 540232.0}};
    const auto dir = kvtest::scratch_dir("cycle_direct_outgrown_" + std::to_string(::getpid()));
    kvtest::write_file(dir / "model.json", m.dump(1));
    const auto r = kvtest::run_kelvarn("run '" + (dir / "model.json").string() + "' -o '" + (dir / "out.csv").string() + "'");
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("kelvarn: started at the equilibrium"), std::string::npos) << r.err;
    const std::regex said("block 'condenser' \\(Condenser\\): at t = 6[0-5]\\.[0-9]+ s \\(a point the solver tried\\) "
                          "the vapour-zone length solver found the length fraction [0-9.]+, outside \\[0, 1 - L3\\]");
    EXPECT_TRUE(std::regex_search(r.err, said)) << r.err;
    EXPECT_NE(r.err.find("an evaporator the expansion valve starves"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("that line says what is inconsistent and what to change"), std::string::npos) << r.err;
    // The rows up to the failure stay, the step's among them.
    const kvtest::Csv rows = kvtest::parse_csv(kvtest::read_file((dir / "out.csv").string()));
    ASSERT_FALSE(rows.rows.empty());
    EXPECT_GT(rows.rows.back()[0], 60.0);
    EXPECT_LT(rows.rows.back()[0], 66.0);
}

} // namespace
