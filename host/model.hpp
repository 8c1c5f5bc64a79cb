// The model file: a JSON document (comments allowed) with the blocks, their
// dialog parameters and wiring, the solver settings and what to record.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kv {

using json = nlohmann::ordered_json;

struct BlockSpec {
    std::string name;
    json desc;         // the block's object as written
    std::string where; // "model.json: block 'valve'", for messages
};

struct SolverSpec {
    std::string method = "auto"; // auto, cvode, euler, rk4
    double start_time = 0.0;
    double stop_time = 0.0;
    double step = 0.0;            // fixed step (euler, rk4, static models); 0: output interval
    double output_interval = 0.0; // recording grid; 0: step, or (stop-start)/100
    double rtol = 1e-6;
    // Absolute tolerances: one for all states, one per state (in model
    // order of the blocks), or none: then rtol times each state's nominal
    // size (its initial magnitude, or 1 for a state starting at 0).
    std::vector<double> atol;
    double max_step = 0.0;          // 0: no limit
    double initial_step = 0.0;      // 0: the solver's choice
    // Where a run starts: "initial" (the blocks' initial conditions) or
    // "steady" (the equilibrium kelvarn steady finds from them).
    std::string start = "initial";
};

struct Model {
    std::string path; // as given
    std::string dir;  // folder of the file, for relative paths inside it
    std::string name; // "name", or the file's stem
    std::string description; // "description", or empty
    std::vector<BlockSpec> blocks;
    SolverSpec solver;
    std::optional<std::vector<std::string>> record;
    std::optional<json> fmu; // the FMU interface section, checked by fmu/interface.hpp
    // "loops": {"start": {"b.p[i]": value, "b.p[i:j]": [values], ...}}: the
    // first guesses of signals where an algebraic loop may be cut, checked
    // against the diagram when it is built (each value a number or a list
    // of as many numbers as the reference names).
    struct LoopStart {
        std::string ref;
        std::vector<double> values;
        std::string where;
    };
    std::vector<LoopStart> loop_start;
    json document;           // the whole file as read (comments dropped)
};

// Reads and checks the model file. Throws ModelError with the file name and,
// for malformed JSON, the line and column.
Model load_model(const std::string &path);
// The same from text, `path` naming it in messages.
Model parse_model(const std::string &text, const std::string &path);

} // namespace kv
