/*
 * Packs a model file into an FMU. The model is first loaded, simulated to its start and checked,
 * and the files it needs are listed; only then is the output opened and a temporary folder filled
 * with the FMU's tree, which is zipped into the output at the end. The variable list from
 * fmu_interface feeds the interface file, modelDescription.xml and the documentation page, so the
 * three agree on order and names. The order of the steps matters: refusals come before anything is
 * staged, and the GUID is taken once the resources are complete.
 */
#include "fmu/pack.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>

#include "error.hpp"
#include "fmu/interface.hpp"
#include "fmu/output_file.hpp"
#include "fmu/interface_file.hpp"
#include "fmu/package.hpp"
#include "fmu/zip_writer.hpp"
#include "model.hpp"
#include "plugin.hpp"
#include "sfunction_block.hpp"
#include "signal_table.hpp"
#include "simulation.hpp"

namespace kv {

namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are, as libraries pass through here as well as text. The
// whole file is held in memory.
std::string read_bytes(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Creates the missing folders above `p`, which is how the staged tree comes into being: no caller
// makes a folder first.
void write_bytes(const fs::path &p, const std::string &bytes)
{
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string xml(const std::string &s) { return xml_escape(s); }

// Free text of the model file's comments for the documentation page: shown
// with escapes where it holds what XML and HTML cannot carry.
std::string page_text(const std::string &s)
{
    // Text without a fault is returned unchanged, UTF-8 letters included. Otherwise each byte from
    // 0x80 up that printable() leaves becomes one '?', so the result is plain ASCII.
    if (xml_text_fault(s).empty()) return s;
    std::string out;
    for (char c : printable(s)) out += static_cast<unsigned char>(c) < 0x80 ? c : '?';
    return out;
}

// 17 significant digits are enough for a double to read back as the same value: 0.1 is written as
// 0.10000000000000001. The longest result takes 24 characters, so the buffer has room to spare.
std::string real(double v)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// SI base-unit exponents of the units Kelvarn's signals use.
const std::map<std::string, std::string> &base_units()
{
    // The values are attributes put into a BaseUnit element as they stand, without escaping. A
    // factor converts to the SI unit: 1 bar is 100000 Pa. The empty entry of "1" is written like a
    // unit that is not in the table, by name alone.
    static const std::map<std::string, std::string> units = {
        {"Pa", R"(kg="1" m="-1" s="-2")"}, {"bar", R"(kg="1" m="-1" s="-2" factor="100000")"},
        {"K", R"(K="1")"},                  {"J/kg", R"(m="2" s="-2")"},
        {"J/(kg K)", R"(m="2" s="-2" K="-1")"}, {"kg/s", R"(kg="1" s="-1")"},
        {"W", R"(kg="1" m="2" s="-3")"},    {"m", R"(m="1")"},
        {"m2", R"(m="2")"},                 {"m3", R"(m="3")"},
        {"s", R"(s="1")"},                  {"kg", R"(kg="1")"},
        {"kg/m3", R"(kg="1" m="-3")"},      {"W/(m2 K)", R"(kg="1" s="-3" K="-1")"},
        {"rad/s", R"(s="-1" rad="1")"},     {"Hz", R"(s="-1")"},
        {"1", ""},
    };
    return units;
}

const char *causality(FmuVariable::Kind k)
{
    return k == FmuVariable::Kind::Input ? "input" : k == FmuVariable::Kind::Output ? "output" : "parameter";
}

// The sections follow the order that the FMI 2.0 schema fixes: units, log categories, default
// experiment, variables, structure. `id` and `guid` are written without escaping, so they must
// hold no XML special characters.
std::string model_description(const Model &model, const FmuInterface &iface, const std::string &id, const std::string &guid)
{
    std::ostringstream x;
    x << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<fmiModelDescription fmiVersion=\"2.0\" modelName=\"" << xml(model.name) << "\" guid=\"" << guid << "\"\n"
      << "  description=\"" << xml(model.description.empty() ? "Kelvarn model " + model.name : model.description) << "\"\n"
      << "  generationTool=\"Kelvarn\" variableNamingConvention=\"flat\" numberOfEventIndicators=\"0\">\n"
      << "  <CoSimulation modelIdentifier=\"" << id << "\" needsExecutionTool=\"false\"\n"
      << "    canHandleVariableCommunicationStepSize=\"true\" canInterpolateInputs=\"false\" maxOutputDerivativeOrder=\"0\"\n"
      << "    canRunAsynchronuously=\"false\" canBeInstantiatedOnlyOncePerProcess=\"false\"\n"
      << "    canNotUseMemoryManagementFunctions=\"true\" canGetAndSetFMUstate=\"false\" canSerializeFMUstate=\"false\"\n"
      << "    providesDirectionalDerivative=\"false\"/>\n";
    // A unit shared by several variables must be defined once only; the set drops the repeats and
    // sorts the names. Without units the section is left out, as it may not be empty.
    std::set<std::string> units;
    for (const auto &v : iface.variables)
        if (!v.unit.empty()) units.insert(v.unit);
    if (!units.empty()) {
        x << "  <UnitDefinitions>\n";
        for (const auto &u : units) {
            auto it = base_units().find(u);
            if (it == base_units().end() || it->second.empty()) x << "    <Unit name=\"" << xml(u) << "\"/>\n";
            else x << "    <Unit name=\"" << xml(u) << "\"><BaseUnit " << it->second << "/></Unit>\n";
        }
        x << "  </UnitDefinitions>\n";
    }
    x << "  <LogCategories>\n"
      << "    <Category name=\"logStatusWarning\" description=\"the blocks' warnings (ssWarning)\"/>\n"
      << "    <Category name=\"logStatusError\" description=\"errors of the model, its blocks and the solver\"/>\n"
      << "    <Category name=\"logStatusDiscard\" description=\"a block asked the run to stop before the step's end\"/>\n"
      << "    <Category name=\"logAll\" description=\"the blocks' own messages\"/>\n"
      << "  </LogCategories>\n"
      << "  <DefaultExperiment startTime=\"" << real(model.solver.start_time) << "\" stopTime=\""
      << real(model.solver.stop_time) << "\" stepSize=\"" << real(model.solver.output_interval) << "\"/>\n"
      << "  <ModelVariables>\n";
    // The value reference is the position in the list, counted from 0. The interface file keeps
    // the same order, so inserting or sorting variables on one side only would make references
    // point at the wrong variable.
    for (std::size_t i = 0; i < iface.variables.size(); ++i) {
        const FmuVariable &v = iface.variables[i];
        // Only parameters state `initial`. For a continuous output FMI's default is "calculated",
        // which forbids a start value, so outputs are written without one below.
        x << "    <ScalarVariable name=\"" << xml(v.name) << "\" valueReference=\"" << i << "\" causality=\""
          << causality(v.kind) << "\" variability=\"" << (v.kind == FmuVariable::Kind::Parameter ? "fixed" : "continuous")
          << "\"" << (v.kind == FmuVariable::Kind::Parameter ? " initial=\"exact\"" : "");
        if (!v.description.empty()) x << " description=\"" << xml(v.description) << "\"";
        x << ">\n      <Real";
        if (!v.unit.empty()) x << " unit=\"" << xml(v.unit) << "\"";
        if (v.kind == FmuVariable::Kind::Input && std::isfinite(v.min)) x << " min=\"" << real(v.min) << "\"";
        if (v.kind == FmuVariable::Kind::Input && std::isfinite(v.max)) x << " max=\"" << real(v.max) << "\"";
        if (v.kind != FmuVariable::Kind::Output) x << " start=\"" << real(v.start) << "\"";
        x << "/>\n    </ScalarVariable>\n";
    }
    x << "  </ModelVariables>\n  <ModelStructure>\n";
    // ModelStructure counts variables from 1, unlike value references: with two inputs, the first
    // output has value reference 2 and index 3. The same lines serve both lists, as the outputs
    // are also what is calculated at initialization. No dependencies are given, which in FMI means
    // that an output may depend on all the knowns.
    std::string outputs;
    for (std::size_t i = 0; i < iface.variables.size(); ++i)
        if (iface.variables[i].kind == FmuVariable::Kind::Output)
            outputs += "      <Unknown index=\"" + std::to_string(i + 1) + "\"/>\n";
    if (!outputs.empty())
        x << "    <Outputs>\n" << outputs << "    </Outputs>\n    <InitialUnknowns>\n" << outputs << "    </InitialUnknowns>\n";
    x << "  </ModelStructure>\n</fmiModelDescription>\n";
    return x.str();
}

// The comment lines that open a model file: what its author says of it.
std::string header_comment(const std::string &text)
{
    // Blank lines before the first comment are dropped and later ones kept, so paragraphs stay
    // apart. The first other line, usually the opening brace, ends the search. One space after the
    // slashes is removed and deeper indentation stays: "//   a" gives "  a".
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line)) {
        const auto first = line.find_first_not_of(" \t");
        if (first == std::string::npos) {
            if (!out.empty()) out += "\n";
            continue;
        }
        if (line.compare(first, 2, "//") != 0) break;
        std::string rest = line.substr(first + 2);
        if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
        out += rest + "\n";
    }
    return out;
}

std::string documentation(const Model &model, const FmuInterface &iface, const std::string &id, const std::string &comment)
{
    std::ostringstream d;
    d << "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" << xml(model.name) << "</title></head><body>\n"
      << "<h1>" << xml(model.name) << "</h1>\n";
    if (!model.description.empty()) d << "<p>" << xml(model.description) << "</p>\n";
    // page_text comes first, so that xml() gets only characters the page can carry. The name and
    // description need no such step, because pack_fmu has already refused a model where they hold
    // any others.
    if (!comment.empty()) d << "<pre>" << xml(page_text(comment)) << "</pre>\n";
    d << "<p>A Kelvarn model packed as an FMI 2.0 co-simulation FMU (model identifier <code>" << id
      << "</code>, 64-bit Linux). The model file is <code>resources/" << FMU_MODEL_FILE
      << "</code>; each communication step runs the model's own solver (" << xml(model.solver.method)
      << ") and major steps; the outputs are those of the last major step.</p>\n"
      << "<p>Start " << real(model.solver.start_time) << " s, stop " << real(model.solver.stop_time)
      << " s, output interval " << real(model.solver.output_interval) << " s.</p>\n"
      << "<table border=\"1\"><tr><th>Name</th><th>Causality</th><th>Unit</th><th>Start</th><th>In the model</th><th>Description</th></tr>\n";
    for (const auto &v : iface.variables) {
        // Signals are spelled as in the model file, such as suction.0[0] for port 0, element 0. A
        // parameter shows its block and the JSON pointer within that block's description.
        std::string where;
        if (v.kind == FmuVariable::Kind::Parameter) where = "block " + v.block + ", " + v.location.to_string();
        else where = v.block + "." + std::to_string(v.port) + "[" + std::to_string(v.element) + "]";
        d << "<tr><td>" << xml(v.name) << "</td><td>" << causality(v.kind) << "</td><td>" << xml(v.unit) << "</td><td>"
          << (v.kind == FmuVariable::Kind::Output ? "" : real(v.start)) << "</td><td>" << xml(where) << "</td><td>"
          << xml(v.description) << "</td></tr>\n";
    }
    d << "</table>\n<p>Inputs replace the output of their built-in block for the whole run (from its value at the start "
         "time, their start value); parameters may be set before the initialization mode ends.</p>\n</body></html>\n";
    return d.str();
}

// A fresh folder of our own under the system's temporary folder (mkdtemp:
// a new name, mode 0700), removed with everything in it at the end.
struct TempDir {
    // Set only after mkdtemp has succeeded. If the constructor throws, the destructor does not
    // run, and there is no folder to remove.
    fs::path path;
    TempDir()
    {
        // mkdtemp replaces the six X in place, so the name must be a string of our own that can be
        // changed.
        std::string name = (fs::temp_directory_path() / "kelvarn_fmu_XXXXXX").string();
        if (!::mkdtemp(name.data()))
            throw std::runtime_error("cannot create a temporary folder in " + fs::temp_directory_path().string() + ": " +
                                     std::strerror(errno));
        path = name;
    }
    ~TempDir()
    {
        // The error code keeps remove_all from throwing on a file system error: the destructor may
        // run while another exception is on its way, and a second one would end the program.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    // A copy would remove the folder while the other object still uses it.
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
};

// Looks for ".so" anywhere in the name rather than at its end, so that versioned names such as
// libx.so.6 count too.
bool is_library(const fs::path &p)
{
    const std::string n = p.filename().string();
    return n.find(".so") != std::string::npos;
}

} // namespace

PackReport pack_fmu(const PackOptions &o)
{
    // The model is checked as `kelvarn check` does, up to the outputs of
    // the start time, with the property library that goes into the FMU.
    PluginLoader plugins(o.plugin_folders);
    plugins.set_library_base(o.program_dir);
    const Model model = load_model(o.model_path);
    Simulation sim(model, plugins);
    (void)sim.diagram().recorded(model);
    sim.check();
    const FmuInterface iface = fmu_interface(model, sim.diagram());
    // Both texts go into XML attributes. They are checked here, before the output is opened, so
    // that a refusal leaves nothing behind.
    for (const auto &[key, value] : {std::pair<const char *, const std::string &>{"name", model.name},
                                     {"description", model.description}})
        if (const std::string fault = xml_text_fault(value); !fault.empty())
            throw ModelError(o.model_path + ": " + key + ": " + in_quotes(value) + " holds " + fault +
                             ", which an FMU's modelDescription.xml cannot hold");

    const fs::path fmu_lib_dir = fs::path(o.program_dir) / "fmu";
    const fs::path fmu_lib = fmu_lib_dir / "kelvarn_fmu.so";
    const fs::path property_dir = fs::path(o.program_dir) / "Kelvarn_files";
    if (!fs::is_regular_file(fmu_lib)) throw std::runtime_error("the FMU library " + fmu_lib.string() + " is missing; build Kelvarn first");
    if (!fs::is_directory(property_dir))
        throw std::runtime_error("the property library folder " + property_dir.string() + " is missing; build Kelvarn first");

    // Every file the FMU is packed from, and what it is.
    std::vector<std::pair<std::string, std::string>> sources{{o.model_path, "the model file itself"}};
    for (const auto &b : sim.diagram().blocks())
        for (const auto &f : b->files_read()) sources.push_back({f, "the file " + in_quotes(f) + " that " + b->label() + " reads"});
    // Several blocks may use the same plug-in; the set makes each name appear once, so its file is
    // listed and packed once.
    std::set<std::string> used;
    for (const auto &b : model.blocks)
        if (b.desc.contains("sfunction")) used.insert(b.desc["sfunction"].get<std::string>());
    std::vector<std::string> plugin_files, signal_files;
    for (const auto &name : used) {
        // The loader tells which file the name stands for, so the packed plug-in is the one that
        // the loader finds. Its declarations are listed only where the plug-in has them.
        const auto plugin = plugins.load(name);
        plugin_files.push_back(plugin->path());
        sources.push_back({plugin_files.back(), "the plug-in " + in_quotes(plugin_files.back())});
        if (plugin->signals()) {
            signal_files.push_back(signal_file_beside(plugin->path(), name));
            sources.push_back({signal_files.back(), "the signal declarations " + in_quotes(signal_files.back())});
        }
    }
    std::vector<fs::path> fmu_libs, property_files;
    for (const auto &e : fs::directory_iterator(fmu_lib_dir))
        if (e.is_regular_file() && is_library(e.path())) fmu_libs.push_back(e.path());
    // Links are taken as well. read_bytes follows them, so the FMU gets the contents of the file
    // under the link's name.
    for (const auto &e : fs::directory_iterator(property_dir))
        if (e.is_regular_file() || e.is_symlink()) property_files.push_back(e.path());
    for (const auto &f : fmu_libs)
        sources.push_back({f.string(), (f == fmu_lib ? "the FMU library " : "the solver library ") + in_quotes(f.string())});
    for (const auto &f : property_files) sources.push_back({f.string(), "the property library " + in_quotes(f.string())});
    // The FMU must not take the place of a file it is packed from (by
    // identity: another spelling of the path, a symbolic or a hard link is
    // the same file).
    for (const auto &[f, what] : sources) {
        // With an error code, equivalent() returns false instead of throwing when a path cannot be
        // looked up, so an output that does not exist yet passes.
        std::error_code ec;
        if (fs::equivalent(o.output, f, ec))
            throw ModelError("the FMU file " + in_quotes(o.output) + " is " + what +
                             ", which the FMU is packed from; give -o another file (nothing was written)");
    }
    // Opened before anything is staged: a place that cannot be written is
    // refused as `run` refuses it, and nothing is left behind.
    std::unique_ptr<ReplacingFile> output;
    // The exception carries the reason alone, and the path is added here. When the target is a
    // regular file or new, a failure further down lets the destructor remove the temporary file,
    // and an earlier FMU stays as it was.
    try {
        output = std::make_unique<ReplacingFile>(o.output);
    } catch (const OutputRefused &e) {
        throw ModelError("cannot write the FMU file " + in_quotes(o.output) + ": " + e.what() + " (nothing was written)");
    }

    TempDir stage;
    const fs::path res = stage.path / "resources", bin = stage.path / "binaries" / "linux64";

    // The model, its data files copied in and their paths rewritten.
    const std::string model_text = read_bytes(o.model_path);
    json doc = json::parse(model_text, nullptr, true, /*ignore_comments=*/true);
    doc["name"] = model.name; // the packed file's own name says nothing
    int k = 0;
    // `b` refers into `doc`, so setting "file" below changes the model that is written out. Blocks
    // of other types keep their descriptions unchanged.
    for (auto &[name, b] : doc["blocks"].items()) {
        if (!b.contains("file") || b.value("type", "") != "timeseries") continue;
        fs::path src = b["file"].get<std::string>();
        // Relative paths count from the model's folder, not from the folder the program runs in.
        if (src.is_relative()) src = fs::path(model.dir) / src;
        // The running number keeps files of the same name apart: a/t.csv and b/t.csv become
        // 0_t.csv and 1_t.csv. Two blocks that read one file get a copy each.
        const std::string packed = std::string(FMU_DATA_FOLDER) + "/" + std::to_string(k++) + "_" + src.filename().string();
        write_bytes(res / packed, read_bytes(src));
        b["file"] = packed;
    }
    write_bytes(res / FMU_MODEL_FILE, doc.dump(2) + "\n");

    // The libraries: the FMU's own (with the solver libraries beside it),
    // the model's plug-ins, the property library and CoolProp.
    const std::string id = model_identifier(model.name);
    // FMI expects the library to be named after the model identifier, so the FMU's own library is
    // renamed. The solver libraries keep the names by which they are looked up.
    for (const auto &f : fmu_libs) write_bytes(bin / (f == fmu_lib ? id + ".so" : f.filename().string()), read_bytes(f));
    for (const auto &f : plugin_files) write_bytes(bin / FMU_PLUGIN_FOLDER / fs::path(f).filename(), read_bytes(f));
    // the plug-ins' signal declarations, which the FMU reads at instantiation
    for (const auto &s : signal_files) write_bytes(bin / FMU_PLUGIN_FOLDER / fs::path(s).filename(), read_bytes(s));
    for (const auto &f : property_files) write_bytes(bin / "Kelvarn_files" / f.filename(), read_bytes(f));

    PackReport report;
    report.model_identifier = id;
    // Taken once the model and its data files are in place, so that the GUID covers them, and
    // before the interface file, which has to carry it. Anything written to the resources folder
    // after this line would not be part of the GUID.
    report.guid = resources_guid(res.string());
    write_bytes(res / FMU_INTERFACE_FILE, interface_file_text(iface, report.guid));
    write_bytes(stage.path / "modelDescription.xml", model_description(model, iface, id, report.guid));
    write_bytes(stage.path / "documentation" / "index.html", documentation(model, iface, id, header_comment(model_text)));
    for (const auto &v : iface.variables) {
        if (v.kind == FmuVariable::Kind::Input) ++report.inputs;
        else if (v.kind == FmuVariable::Kind::Output) ++report.outputs;
        else ++report.parameters;
    }

    std::vector<fs::path> files;
    for (const auto &e : fs::recursive_directory_iterator(stage.path))
        if (e.is_regular_file()) files.push_back(e.path());
    // Folders are listed in no particular order; sorting gives the archive the same order of
    // entries for the same set of files.
    std::sort(files.begin(), files.end());
    ZipWriter zip;
    for (const auto &f : files) {
        // Entry names are relative to the staging folder and use forward slashes, as the zip
        // format requires. Searching back from position 0 tests only whether the name starts with
        // "binaries/".
        const std::string rel = fs::relative(f, stage.path).generic_string();
        zip.add(rel, read_bytes(f), rel.rfind("binaries/", 0) == 0);
    }
    report.bytes = zip.write(*output);
    return report;
}

} // namespace kv
