// CoolProp's tabular tables, read from their uncompressed copies: the copy
// (NAME.bin beside NAME.bin.z) is read only when it holds exactly the bytes
// the compressed file inflates to. A copy that is stale, truncated, empty or
// corrupt is passed over for the compressed file, gives the same numbers,
// and is written anew; a copy that cannot be written costs nothing but the
// copy. Every case loads the real library's tables for R134a into a folder
// of its own and compares its answers, bit for bit, with those of tables
// read from the compressed files alone.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The entry points of CoolProp's C interface that the cases use.
struct CoolPropC {
    void* handle = nullptr;
    void (*set_config_string)(const char*, const char*) = nullptr;
    long (*factory)(const char*, const char*, long*, char*, long) = nullptr;
    void (*free_state)(long, long*, char*, long) = nullptr;
    void (*update)(long, long, double, double, long*, char*, long) = nullptr;
    double (*output)(long, long, long*, char*, long) = nullptr;
    long (*input_pair)(const char*) = nullptr;
    long (*param)(const char*) = nullptr;

    CoolPropC() {
        handle = dlopen(KELVARN_COOLPROP_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (handle == nullptr) return;
        set_config_string = reinterpret_cast<decltype(set_config_string)>(dlsym(handle, "set_config_string"));
        factory = reinterpret_cast<decltype(factory)>(dlsym(handle, "AbstractState_factory"));
        free_state = reinterpret_cast<decltype(free_state)>(dlsym(handle, "AbstractState_free"));
        update = reinterpret_cast<decltype(update)>(dlsym(handle, "AbstractState_update"));
        output = reinterpret_cast<decltype(output)>(dlsym(handle, "AbstractState_keyed_output"));
        input_pair = reinterpret_cast<decltype(input_pair)>(dlsym(handle, "get_input_pair_index"));
        param = reinterpret_cast<decltype(param)>(dlsym(handle, "get_param_index"));
    }
    bool complete() const {
        return set_config_string && factory && free_state && update && output && input_pair && param;
    }
};

const CoolPropC& coolprop() {
    static const CoolPropC c;
    return c;
}

const char* const kTables[] = {"single_phase_logph", "single_phase_logpT", "pure_saturation", "phase_envelope"};
const char* const kSet = "HelmholtzEOSBackend(R134a[1.0000000000])";

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// What zlib inflates a compressed table to.
std::string inflate_file(const fs::path& path) {
    const std::string z = read_bytes(path);
    std::string out(z.size() * 8 + 1024, '\0');
    uLongf n = out.size();
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(z.data()), z.size()) != Z_OK) {
        return std::string();
    }
    out.resize(n);
    return out;
}

// The answers of BICUBIC&HEOS::R134a with the tables of `tables` (the folder
// that holds the set's folder): single-phase states from pressure and
// enthalpy (the log(p)-h table) and from pressure and temperature (the
// log(p)-T table), and saturated ones (the saturation table). A failed call
// answers NaN; the first message is kept in `error`.
std::vector<double> answers(const fs::path& tables, std::string& error) {
    const CoolPropC& cp = coolprop();
    cp.set_config_string("ALTERNATIVE_TABLES_DIRECTORY", (tables.string() + "/").c_str());
    long code = 0;
    char message[1000] = "";
    const long state = cp.factory("BICUBIC&HEOS", "R134a", &code, message, sizeof message);
    if (code != 0) {
        error = message;
        return {};
    }
    std::vector<double> out;
    const long outputs[] = {cp.param("T"), cp.param("Dmass"), cp.param("Smass"), cp.param("Hmass")};
    auto ask = [&](long pair, double v1, double v2) {
        cp.update(state, pair, v1, v2, &code, message, sizeof message);
        for (long o : outputs) {
            double v = code == 0 ? cp.output(state, o, &code, message, sizeof message) : NAN;
            if (code != 0) {
                if (error.empty()) error = message;
                v = NAN;
            }
            out.push_back(v);
        }
    };
    for (double p : {1.0e5, 3.0e5, 1.0e6, 2.5e6})
        for (double h : {1.8e5, 2.6e5, 3.4e5, 4.1e5, 4.6e5}) ask(cp.input_pair("HmassP_INPUTS"), h, p);
    for (double p : {1.0e5, 1.0e6, 3.0e6})
        for (double T : {250.0, 300.0, 360.0}) ask(cp.input_pair("PT_INPUTS"), p, T);
    for (double p : {2.0e5, 1.2e6})
        for (double q : {0.0, 1.0}) ask(cp.input_pair("PQ_INPUTS"), p, q);
    cp.free_state(state, &code, message, sizeof message);
    return out;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// A copy whose every number is one unit in the last place off: the layout of
// a valid table, the values of another (a stale copy, or a corrupt one).
std::string every_number_one_ulp_off(std::string bytes) {
    for (std::size_t i = 0; i + 8 < bytes.size();) {
        if (static_cast<unsigned char>(bytes[i]) == 0xcb) {  // a float64 and its 8 bytes, big-endian
            bytes[i + 8] = static_cast<char>(bytes[i + 8] ^ 1);
            i += 9;
        } else {
            ++i;
        }
    }
    return bytes;
}

class TabularTablesTest : public ::testing::Test {
  protected:
    static fs::path root;
    static std::vector<double> reference;
    static std::string error;

    // Tables built into a folder of the suite's own, and the answers of a
    // load from their compressed files alone.
    static void SetUpTestSuite() {
        if (!coolprop().complete()) return;
        char pattern[] = "/tmp/kelvarn_tabular_XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        root = pattern;
        std::string ignored;
        answers(root / "built", ignored);  // builds and writes the .bin.z files
        const fs::path z_only = root / "z_only" / kSet;
        fs::create_directories(z_only);
        for (const char* t : kTables) fs::copy_file(root / "built" / kSet / (std::string(t) + ".bin.z"), z_only / (std::string(t) + ".bin.z"));
        reference = answers(root / "z_only", error);
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        if (!root.empty()) fs::remove_all(root, ec);
    }
    // The good uncompressed copy of a table: what its compressed file inflates to.
    static const std::string& good_copy(const char* table) {
        static std::map<std::string, std::string> inflated;
        auto it = inflated.find(table);
        if (it == inflated.end()) it = inflated.emplace(table, inflate_file(root / "built" / kSet / (std::string(table) + ".bin.z"))).first;
        return it->second;
    }
};
fs::path TabularTablesTest::root;
std::vector<double> TabularTablesTest::reference;
std::string TabularTablesTest::error;

TEST_F(TabularTablesTest, CompressedFilesAloneWriteTheExactCopies) {
    ASSERT_TRUE(coolprop().complete()) << "cannot load " << KELVARN_COOLPROP_LIBRARY;
    ASSERT_FALSE(reference.empty()) << error;
    for (double v : reference) ASSERT_FALSE(std::isnan(v)) << error;
    for (const char* t : kTables) {
        const fs::path copy = root / "z_only" / kSet / (std::string(t) + ".bin");
        ASSERT_TRUE(fs::exists(copy)) << copy;
        const std::string good = good_copy(t);
        ASSERT_FALSE(good.empty()) << t;
        EXPECT_TRUE(read_bytes(copy) == good) << copy << " is not what its compressed file inflates to";
    }
    for (const auto& entry : fs::directory_iterator(root / "z_only" / kSet)) {
        EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << "a temporary file was left: " << entry.path();
    }
}

struct CopyCase {
    const char* name;
    // Prepares the set's folder, whose .bin.z files are in place, for the case.
    std::function<void(const fs::path& set, const std::function<std::string(const char*)>& good)> prepare;
    bool copies_rewritten;  // whether each table's copy is the good one afterwards
};

TEST_F(TabularTablesTest, AnyCopyGivesTheNumbersOfTheCompressedFiles) {
    ASSERT_TRUE(coolprop().complete()) << "cannot load " << KELVARN_COOLPROP_LIBRARY;
    ASSERT_FALSE(reference.empty()) << error;
    const auto bin = [](const fs::path& set, const char* t) { return set / (std::string(t) + ".bin"); };
    const CopyCase cases[] = {
        // Only the copies can give the tables: the compressed files keep their
        // header and checksum, their data is gone.
        {"good copies, compressed data cut out",
         [&](const fs::path& set, const auto& good) {
             for (const char* t : kTables) {
                 write_bytes(bin(set, t), good(t));
                 const fs::path z = set / (std::string(t) + ".bin.z");
                 const std::string bytes = read_bytes(z);
                 write_bytes(z, bytes.substr(0, 2) + bytes.substr(bytes.size() - 4));
             }
         },
         true},
        {"every number one ulp off",
         [&](const fs::path& set, const auto& good) {
             for (const char* t : kTables) write_bytes(bin(set, t), every_number_one_ulp_off(good(t)));
         },
         true},
        {"truncated to half",
         [&](const fs::path& set, const auto& good) {
             for (const char* t : kTables) write_bytes(bin(set, t), good(t).substr(0, good(t).size() / 2));
         },
         true},
        {"one byte more",
         [&](const fs::path& set, const auto& good) {
             for (const char* t : kTables) write_bytes(bin(set, t), good(t) + '\0');
         },
         true},
        {"empty",
         [&](const fs::path& set, const auto&) {
             for (const char* t : kTables) write_bytes(bin(set, t), std::string());
         },
         true},
        // Neither read nor replaced: each copy's name is taken by a folder.
        {"copies cannot be written",
         [&](const fs::path& set, const auto&) {
             for (const char* t : kTables) fs::create_directory(bin(set, t));
         },
         false},
    };
    int n = 0;
    for (const CopyCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path tables = root / ("case" + std::to_string(n++));
        const fs::path set = tables / kSet;
        fs::create_directories(set);
        for (const char* t : kTables) fs::copy_file(root / "built" / kSet / (std::string(t) + ".bin.z"), set / (std::string(t) + ".bin.z"));
        c.prepare(set, [](const char* t) { return good_copy(t); });
        std::vector<std::string> compressed;
        for (const char* t : kTables) compressed.push_back(read_bytes(set / (std::string(t) + ".bin.z")));

        std::string message;
        const std::vector<double> got = answers(tables, message);
        EXPECT_TRUE(same_bits(got, reference)) << "the answers differ from those of the compressed files; " << message;
        // Loaded, not built anew (a new build would write the compressed files again)
        for (std::size_t i = 0; i < compressed.size(); ++i) {
            EXPECT_TRUE(read_bytes(set / (std::string(kTables[i]) + ".bin.z")) == compressed[i]) << kTables[i] << ".bin.z was rewritten";
        }
        for (const char* t : kTables) {
            if (c.copies_rewritten) {
                EXPECT_TRUE(read_bytes(bin(set, t)) == good_copy(t)) << bin(set, t) << " is not the good copy";
            } else {
                EXPECT_TRUE(fs::is_directory(bin(set, t))) << bin(set, t);
            }
        }
        for (const auto& entry : fs::directory_iterator(set)) {
            EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << "a temporary file was left: " << entry.path();
        }
    }
}

}  // namespace
