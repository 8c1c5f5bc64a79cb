// Several blocks of one S-function in one model: each keeps its own
// parameters and states. Two Condensers (air and water, different coils)
// and two Evaporators (different plates, exchanger types, fluids and
// coefficients) run side by side give, column for column, what each gives
// alone. With a fixed-step method the blocks' states are integrated on the
// same grid alone or together, so the comparison is exact (==).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kelvarn_csv.hpp"
#include "kelvarn_run.hpp"

namespace {

// Each block constant is one "name": {...} member without enclosing braces, so run() can put it in
// a model alone or join it with others by commas. The name at the front prefixes the block's
// columns in the CSV, as in air.1[1], and the record strings in the test must use it.
const char *const AIR_CONDENSER = R"("air": {"sfunction": "Condenser", "parameters": [
    {"N_pasos": 4, "N_tubos": 4, "L_tubos": 0.7, "D_tubos": 0.008, "kperd": 0,
     "alfa1": 200, "alfa2": 600, "alfa3": 300, "tipo_intercambiador": "CRO_UNMIX_MIX_1"},
    "R134a", "Air",
    {"Condenser_L1_inicial": 0.155, "Condenser_P_inicial": 1011600, "Condenser_h3_inicial": 249500,
     "Condenser_L3_inicial": 0.07, "Condenser_gamma_inicial": 0.911, "Condenser_mode": 1},
    {"Lmin": 0.02, "Lmin_gamma": 0.02, "Kh": 0.1, "Kgamma": 0}],
  "inputs": [[0.006, 0.0065, 446300, 1016600], [303.15, 0.3, 101325]]})";

// Coil sizes, coefficients, secondary fluid and starting states differ from the air block's, so a
// value leaking from one Condenser to the other would shift a result.
const char *const WATER_CONDENSER = R"("water": {"sfunction": "Condenser", "parameters": [
    {"N_pasos": 2, "N_tubos": 10, "L_tubos": 0.3, "D_tubos": 0.005, "kperd": 0,
     "alfa1": 500, "alfa2": 1850, "alfa3": 1500, "tipo_intercambiador": "PLATE_1_1_CU_1"},
    "R134a", "Water",
    {"Condenser_L1_inicial": 0.185, "Condenser_P_inicial": 1011600, "Condenser_h3_inicial": 249100,
     "Condenser_L3_inicial": 0.04, "Condenser_gamma_inicial": 0.911, "Condenser_mode": 1},
    {"Lmin": 0.03, "Lmin_gamma": 0.02, "Kh": 0.2, "Kgamma": 0}],
  "inputs": [[0.006, 0.0055, 446300, 1016600], [303.15, 0.056, 200000]]})";

const char *const GLYCOL_EVAPORATOR = R"("glycol": {"sfunction": "Evaporator", "parameters": [
    {"N_placas": 20, "medidaF1": 0.01, "medidaC": 0.072, "medidaD": 0.26, "medidaF": 0.004, "medidaG": 0.046,
     "peso_intercambiador": 1.2, "peso_placa": 0.05, "densidad_material": 8000,
     "alfa1": 1500, "alfa2": 300, "tipo_intercambiador": "PLATE_1_1_CU_1"},
    "R134a", "INCOMP::MEG-30%", 400000],
  "inputs": [[249700, 0.006, 292800, 285.15, 0.1, 200000]]})";

// The key is "brine" because "water" already names a Condenser, and names must be distinct once
// all four blocks share one JSON object.
const char *const WATER_EVAPORATOR = R"("brine": {"sfunction": "Evaporator", "parameters": [
    {"N_placas": 12, "medidaF1": 0.01, "medidaC": 0.072, "medidaD": 0.26, "medidaF": 0.004, "medidaG": 0.046,
     "peso_intercambiador": 1.2, "peso_placa": 0.05, "densidad_material": 8000,
     "alfa1": 1200, "alfa2": 250, "tipo_intercambiador": "CRO_UNMIX_MIX_1"},
    "R134a", "Glicol_propio", 405000],
  "inputs": [[251000, 0.005, 292800, 288.15, 0.12, 200000]]})";

// Builds a model from the given blocks, runs it and returns the recorded columns. A failed run is
// reported with EXPECT, since ASSERT needs a void function; the caller's row count check then
// stops the comparison.
kvtest::Csv run(const std::string &name, const std::vector<std::string> &blocks, const std::string &record)
{
    // scratch_dir empties the folder it returns, so each run needs its own name.
    const auto dir = kvtest::scratch_dir("instances_" + name);
    std::string list;
    for (const auto &b : blocks) list += (list.empty() ? "" : ",\n") + b;
    // The solver settings are the same for every run, which the exact comparison depends on: 200
    // steps of 0.05 s, with output every 10 steps.
    kvtest::write_file(dir / "model.json",
                       R"({"solver": {"method": "rk4", "stop_time": 10, "step": 0.05, "output_interval": 0.5},
 "blocks": {)" + list + "}, \"record\": [" +
                           record + "]}");
    const auto r = kvtest::run_kelvarn("run '" + (dir / "model.json").string() + "' --quiet");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return kvtest::parse_csv(r.out);
}

// Compares representations, so equal NaNs match and 0.0 differs from -0.0.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(SeveralInstances, TwoBlocksOfOneSFunctionGiveWhatEachGivesAlone)
{
    const std::string record_air = R"("air.0", "air.1", "air.3")", record_water = R"("water.0", "water.1", "water.3")";
    const std::string record_glycol = R"("glycol.0")", record_brine = R"("brine.0")";
    // The two kinds are interleaved here, so blocks of one S-function are not neighbours. Columns
    // are later matched by name, not position.
    const auto together = run("together", {AIR_CONDENSER, GLYCOL_EVAPORATOR, WATER_CONDENSER, WATER_EVAPORATOR},
                              record_air + ", " + record_glycol + ", " + record_water + ", " + record_brine);
    const kvtest::Csv alone[] = {run("air", {AIR_CONDENSER}, record_air), run("water", {WATER_CONDENSER}, record_water),
                                 run("glycol", {GLYCOL_EVAPORATOR}, record_glycol),
                                 run("brine", {WATER_EVAPORATOR}, record_brine)};
    // Outputs at 0, 0.5, ..., 10 s make 20 intervals plus the start, 21 rows.
    ASSERT_EQ(together.rows.size(), 21u);
    std::size_t compared = 0;
    for (const kvtest::Csv &solo : alone) {
        ASSERT_EQ(solo.rows.size(), together.rows.size());
        // Starts at 1 to skip the time column.
        for (std::size_t c = 1; c < solo.columns.size(); ++c) {
            const std::size_t k = together.column(solo.columns[c]);
            // column() returns columns.size() for an unknown name, so this must come before k is
            // used as an index.
            ASSERT_LT(k, together.columns.size()) << solo.columns[c];
            for (std::size_t r = 0; r < solo.rows.size(); ++r, ++compared)
                EXPECT_TRUE(same_bits(together.rows[r][k], solo.rows[r][c]))
                    << solo.columns[c] << " at row " << r << ": " << together.rows[r][k] << " together, "
                    << solo.rows[r][c] << " alone";
        }
    }
    // Proves the loops did not pass by comparing too little: 27 columns for each Condenser and 11
    // for each Evaporator make 76, times 21 rows is 1596 values.
    EXPECT_EQ(compared, 21u * (2 * (21 + 5 + 1) + 2 * 11));
    // The two of each kind do compute different things.
    EXPECT_NE(together.at(20, "air.1[1]"), together.at(20, "water.1[1]"));
    EXPECT_NE(together.at(20, "glycol.0[9]"), together.at(20, "brine.0[9]"));
}

} // namespace
