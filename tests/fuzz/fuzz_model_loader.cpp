// Fuzz driver of the model loader, in process: mutated model files go
// through what `kelvarn check` does before it calls a block's run-time
// methods: the JSON reader, the model's checks, the dialog parameters,
// loading and configuring the plug-ins (the built-in blocks, Kelvarn's
// blocks and the test plug-ins), the wiring, the sizing of memory blocks,
// the sort, the solver settings against the states and the record list.
//
// The mutator is self-contained: seeds are the model files of the given
// folders; each input is a seed changed by one to four mutations, either on
// the text (bytes, tokens, interesting numbers, signal references) or on
// the parsed document (a value replaced, copied from another seed, wrapped,
// a key duplicated, deep nesting). A refusal (ModelError) is the expected
// answer to a bad input; anything else that escapes is a finding, and a
// crash is reported by the sanitizers of the build (scripts/setup.sh
// --sanitize). The input of a finding or a crash is written to
// fuzz-finding-<pid>-<n>.json in the current folder.
//
//   fuzz_model_loader --corpus DIR... --plugins DIR... [--runs N] [--seed S]
//                     [--jobs J] [--max-bytes B] [--quiet]
//
// Exit status 0 when nothing was found, 1 otherwise, 2 on bad usage.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "error.hpp"
#include "json_reader.hpp"
#include "model.hpp"
#include "plugin.hpp"
#include "simulation.hpp"

extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace {

using json = nlohmann::ordered_json;

// The input being loaded, written out if the process dies on it.
std::string current_input;
std::string finding_file(int n) { return "fuzz-finding-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".json"; }
void save(const std::string &text, const std::string &path) { std::ofstream(path, std::ios::binary) << text; }
void save_current_on_death()
{
    const std::string path = finding_file(0);
    if (FILE *f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(current_input.data(), 1, current_input.size(), f);
        std::fclose(f);
        std::fprintf(stderr, "fuzz: the input that crashed is in %s\n", path.c_str());
    }
}
void on_signal(int sig)
{
    save_current_on_death();
    std::raise(sig); // the default action: SA_RESETHAND restored it
}

// ---- the mutator -------------------------------------------------------

const char *const TOKENS[] = {
    "{", "}", "[", "]", ",", ":", "\"", "\\", "//", "/*", "*/", "\\u0000", "\\ud800", "\\u001b", "\n", "null", "true",
    "false", "-", "e", "E+", ".", "0", "-0", "1e400", "-1e400", "1e-400", "4294967297", "18446744073709551616",
    "99999999999999999999999", "\"blocks\"", "\"solver\"", "\"record\"", "\"inputs\"", "\"parameters\"", "\"type\"",
    "\"sfunction\"", "\"memory\"", "\"constant\"", "\"step\"", "\"timeseries\"", "\"points\"", "\"initial\"", "\"value\"",
    "\"stop_time\"", "\"start_time\"", "\"step\"", "\"output_interval\"", "\"atol\"", "\"rtol\"", "\"method\"",
    "\"cvode\"", "\"rk4\"", "\"max_step\"", "\"initial_step\"", "\"Throttle\"", "\"Compressor\"", "\"Evaporator\"",
    "\"Lag\"", "\"PassThrough\"", "\"Adder\"", "\"UserStyle\"", "\"Robertson\"", "\"CallLog\"", "\xc3\xa9", "\xff",
};

const double NUMBERS[] = {0, -0.0, 1, -1, 2, 3, 0.5, 1e-300, 5e-324, 1e300, 1.7976931348623157e308, -1e308,
                          2147483647, 2147483648, -2147483649.0, 4294967297, 1e15, 1e19, 1e20, 1e-9, 100000000};

class Mutator {
public:
    Mutator(std::vector<std::string> seeds, unsigned seed) : seeds_(std::move(seeds)), rng_(seed)
    {
        for (const auto &s : seeds_) {
            try {
                docs_.push_back(kv::read_json(s, "seed"));
            } catch (const std::exception &) {
            }
        }
        // Names of blocks the seeds define, for signal references.
        for (const auto &d : docs_)
            if (d.is_object() && d.contains("blocks") && d["blocks"].is_object())
                for (auto it = d["blocks"].begin(); it != d["blocks"].end(); ++it) names_.push_back(it.key());
        if (names_.empty()) names_.push_back("a");
    }

    std::string next(std::size_t max_bytes)
    {
        std::string text = seeds_[pick(seeds_.size())];
        const int rounds = 1 + static_cast<int>(pick(4));
        for (int r = 0; r < rounds; ++r) {
            if (pick(3) != 0) {
                try {
                    json doc = kv::read_json(text, "input");
                    mutate_document(doc);
                    text = pick(4) == 0 ? doc.dump(2) : doc.dump();
                    continue;
                } catch (const std::exception &) {
                    // not a document any more: change its text
                }
            }
            mutate_text(text);
        }
        if (text.size() > max_bytes) text.resize(max_bytes);
        return text;
    }

private:
    std::size_t pick(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

    double number()
    {
        switch (pick(3)) {
        case 0: return NUMBERS[pick(std::size(NUMBERS))];
        case 1: return static_cast<double>(static_cast<long>(pick(40)) - 5);
        default: return std::uniform_real_distribution<double>(-1e6, 1e6)(rng_);
        }
    }

    std::string index()
    {
        static const char *const big[] = {"4294967297", "100000000", "18446744073709551615", "99999999999999999999999"};
        return pick(8) == 0 ? big[pick(std::size(big))] : std::to_string(pick(12));
    }

    std::string reference()
    {
        std::string r = names_[pick(names_.size())];
        if (pick(6) == 0) return r;
        r += "." + (pick(5) == 0 ? index() : std::string("0"));
        switch (pick(3)) {
        case 0: return r;
        case 1: return r + "[" + index() + "]";
        default: return r + "[" + index() + ":" + index() + "]";
        }
    }

    json scalar()
    {
        switch (pick(7)) {
        case 0: return json(number());
        case 1: return json(reference());
        case 2: return json(static_cast<std::int64_t>(pick(10)));
        case 3: return json(nullptr);
        case 4: return json(pick(2) == 0);
        case 5: {
            static const char *const strings[] = {"", "R134a", "R134z", "Water", "INCOMP::MEG-30%", "PLATE_1_1_CU_1",
                                                  "cvode", "euler", "rk4", "auto", "memory", "constant", "Throttle",
                                                  "PassThrough", "a\x1b[2J\nb", "x.csv", "pid", "sum", "lag", "+-", "*/",
                                                  "back_calculation", "extrapolate"};
            return json(strings[pick(std::size(strings))]);
        }
        default: return json(std::string(pick(3) == 0 ? 200 : pick(8), static_cast<char>('a' + pick(26))));
        }
    }

    // A random value of the document: every node equally likely.
    json *random_node(json &doc)
    {
        std::vector<json *> nodes;
        std::vector<json *> todo{&doc};
        while (!todo.empty() && nodes.size() < 4096) {
            json *n = todo.back();
            todo.pop_back();
            nodes.push_back(n);
            if (n->is_structured())
                for (auto &child : *n) todo.push_back(&child);
        }
        return nodes[pick(nodes.size())];
    }

    const json &random_seed_node()
    {
        json &d = docs_[pick(docs_.size())];
        return *random_node(d);
    }

    void mutate_document(json &doc)
    {
        json *n = random_node(doc);
        switch (pick(9)) {
        case 0:
        case 1: *n = scalar(); break;
        case 2:
            if (!docs_.empty()) *n = random_seed_node(); // a value of another seed
            break;
        case 3: *n = json::array({*n}); break; // wrap
        case 4: *n = json{{"value", *n}}; break;
        case 5: // remove a member or element
            if (n->is_object() && !n->empty()) {
                auto it = n->begin();
                std::advance(it, static_cast<long>(pick(n->size())));
                n->erase(it);
            } else if (n->is_array() && !n->empty()) {
                n->erase(n->begin() + static_cast<long>(pick(n->size())));
            }
            break;
        case 6: // add a member or element
            if (n->is_object()) {
                static const char *const keys[] = {"type", "sfunction", "inputs", "parameters", "value", "initial",
                                                   "points", "file", "stop_time", "step", "record", "atol", "x"};
                (*n)[pick(3) == 0 ? names_[pick(names_.size())] : keys[pick(std::size(keys))]] = scalar();
            } else if (n->is_array()) {
                n->push_back(pick(2) ? scalar() : (docs_.empty() ? json(1) : random_seed_node()));
            }
            break;
        case 7: { // nest a value deeply
            json v = *n;
            const std::size_t depth = pick(4) == 0 ? 90 + pick(20) : pick(12);
            for (std::size_t i = 0; i < depth; ++i) v = pick(2) ? json::array({std::move(v)}) : json{{"a", std::move(v)}};
            *n = std::move(v);
            break;
        }
        default: // a copy of the whole array or object inside itself
            if (n->is_structured() && n->size() < 64) {
                json copy = *n;
                if (n->is_array()) n->push_back(copy);
                else (*n)["copy"] = copy;
            }
        }
    }

    void mutate_text(std::string &t)
    {
        const std::size_t at = pick(t.size() + 1);
        switch (pick(9)) {
        case 0:
            if (!t.empty()) t[pick(t.size())] ^= static_cast<char>(1u << pick(8));
            break;
        case 1: t.insert(at, 1, static_cast<char>(pick(256))); break;
        case 2:
            if (!t.empty()) t.erase(at == t.size() ? at - 1 : at, 1 + pick(16));
            break;
        case 3: t.insert(at, TOKENS[pick(std::size(TOKENS))]); break;
        case 4: { // a copy of a stretch, elsewhere (duplicate keys, blocks, brackets)
            if (t.empty()) break;
            const std::size_t from = pick(t.size()), len = 1 + pick(64);
            t.insert(at, t.substr(from, len));
            break;
        }
        case 5: { // a number replaced
            const std::size_t d = t.find_first_of("0123456789", at);
            if (d == std::string::npos) break;
            std::size_t e = d;
            while (e < t.size() && std::strchr("0123456789.eE+-", t[e])) ++e;
            static const char *const repl[] = {"1e400", "-1e400", "1e-400", "0", "-1", "4294967297", "1e19", "3.5", "00"};
            t.replace(d, e - d, repl[pick(std::size(repl))]);
            break;
        }
        case 6: t.insert(at, "\"" + reference() + "\""); break;
        case 7: // a deep run of brackets
            t.insert(at, std::string(1 + pick(200), pick(2) ? '[' : '{'));
            break;
        default: { // a number, now and then, replaced by a value nested far beyond any limit
            const std::size_t d = pick(16) == 0 ? t.find_first_of("0123456789", at) : std::string::npos;
            if (d == std::string::npos) break;
            std::size_t e = d;
            while (e < t.size() && std::strchr("0123456789.eE+-", t[e])) ++e;
            const std::size_t depth = 1000 + pick(60000);
            t.replace(d, e - d, std::string(depth, '[') + "1" + std::string(depth, ']'));
        }
        }
    }

    std::vector<std::string> seeds_;
    std::vector<json> docs_;
    std::vector<std::string> names_;
    std::mt19937_64 rng_;
};

// ---- one input -------------------------------------------------------------

struct Counts {
    long long runs = 0, refused = 0, loaded = 0, findings = 0;
};

// Loads `text` as kelvarn check does before the blocks' run-time methods.
void load(const std::string &text, kv::PluginLoader &plugins, Counts &counts)
{
    try {
        const kv::Model model = kv::parse_model(text, "fuzz.json");
        kv::Simulation sim(model, plugins);
        (void)sim.diagram().recorded(model);
        ++counts.loaded;
    } catch (const kv::ModelError &) {
        ++counts.refused;
    } catch (const std::exception &e) {
        ++counts.findings;
        const std::string path = finding_file(static_cast<int>(counts.findings));
        save(text, path);
        std::cerr << "fuzz: finding: " << kv::printable(e.what()) << " (input in " << path << ")\n";
    }
}

struct Options {
    std::vector<std::string> corpus, plugins;
    long long runs = 100000;
    unsigned seed = 1;
    int jobs = 1;
    std::size_t max_bytes = 1 << 18;
    bool quiet = false;
};

std::vector<std::string> read_seeds(const std::vector<std::string> &folders)
{
    std::vector<std::string> seeds;
    for (const auto &folder : folders) {
        std::error_code ec;
        for (const auto &e : std::filesystem::recursive_directory_iterator(folder, ec)) {
            if (e.path().extension() != ".json") continue;
            std::ifstream in(e.path(), std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            seeds.push_back(ss.str());
        }
    }
    return seeds;
}

// One worker: `runs` inputs from random seed `seed`.
Counts work(const Options &o, const std::vector<std::string> &seeds, unsigned seed, long long runs)
{
    kv::PluginLoader plugins(o.plugins);
    Mutator m(seeds, seed);
    Counts c;
    for (const auto &s : seeds) { // the seeds themselves first
        current_input = s;
        load(s, plugins, c);
        ++c.runs;
    }
    for (; c.runs < runs; ++c.runs) {
        current_input = m.next(o.max_bytes);
        load(current_input, plugins, c);
    }
    return c;
}

int usage(const std::string &msg)
{
    std::cerr << "fuzz_model_loader: " << msg
              << "\nusage: fuzz_model_loader --corpus DIR... --plugins DIR... [--runs N] [--seed S] [--jobs J] [--max-bytes B] [--quiet]\n";
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--corpus") o.corpus.push_back(value());
        else if (a == "--plugins") o.plugins.push_back(value());
        else if (a == "--runs") o.runs = std::atoll(value().c_str());
        else if (a == "--seed") o.seed = static_cast<unsigned>(std::atol(value().c_str()));
        else if (a == "--jobs") o.jobs = std::max(1, std::atoi(value().c_str()));
        else if (a == "--max-bytes") o.max_bytes = static_cast<std::size_t>(std::atoll(value().c_str()));
        else if (a == "--quiet") o.quiet = true;
        else return usage("unknown argument '" + a + "'");
    }
    const std::vector<std::string> seeds = read_seeds(o.corpus);
    if (seeds.empty()) return usage("no seed model files (*.json) in the --corpus folders");
    if (__sanitizer_set_death_callback) {
        // The sanitizers catch crashes (a stack overflow among them) and report them.
        __sanitizer_set_death_callback(save_current_on_death);
    } else {
        // A handler on a stack of its own, so that it also runs on a stack overflow.
        static std::vector<char> alt(1 << 16);
        stack_t ss{};
        ss.ss_sp = alt.data();
        ss.ss_size = alt.size();
        ::sigaltstack(&ss, nullptr);
        struct sigaction sa{};
        sa.sa_handler = on_signal;
        sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
        for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL}) ::sigaction(sig, &sa, nullptr);
    }

    const auto t0 = std::chrono::steady_clock::now();
    Counts total;
    bool crashed = false;
    if (o.jobs == 1) {
        total = work(o, seeds, o.seed, o.runs);
    } else {
        // Workers in processes of their own, each with its own random seed;
        // each reports its counts through a pipe.
        std::vector<std::pair<pid_t, int>> workers;
        for (int j = 0; j < o.jobs; ++j) {
            int fd[2];
            if (::pipe(fd) != 0) return usage("cannot create a pipe");
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::close(fd[0]);
                const Counts c = work(o, seeds, o.seed + 7919u * static_cast<unsigned>(j), o.runs / o.jobs);
                if (::write(fd[1], &c, sizeof c) != static_cast<ssize_t>(sizeof c)) ::_exit(3);
                ::_exit(0);
            }
            ::close(fd[1]);
            workers.push_back({pid, fd[0]});
        }
        for (auto [pid, fd] : workers) {
            Counts c;
            const bool got = ::read(fd, &c, sizeof c) == static_cast<ssize_t>(sizeof c);
            ::close(fd);
            int status = 0;
            ::waitpid(pid, &status, 0);
            if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                crashed = true;
                std::cerr << "fuzz: worker " << pid << " died (status " << status << ")\n";
                continue;
            }
            total.runs += c.runs;
            total.refused += c.refused;
            total.loaded += c.loaded;
            total.findings += c.findings;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!o.quiet || total.findings || crashed)
        std::printf("fuzz_model_loader: %lld inputs in %.1f s (%.0f per second, %d job%s) from %zu seeds: %lld loaded, "
                    "%lld refused with a message, %lld findings%s\n",
                    total.runs, seconds, total.runs / seconds, o.jobs, o.jobs == 1 ? "" : "s", seeds.size(), total.loaded,
                    total.refused, total.findings, crashed ? ", a worker crashed" : "");
    return total.findings == 0 && !crashed ? 0 : 1;
}
