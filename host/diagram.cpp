#include "diagram.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <functional>
#include <map>
#include <regex>
#include <set>

#include "builtin_blocks.hpp"
#include "error.hpp"
#include "json_checks.hpp"
#include "mx_array.hpp"
#include "sfunction_block.hpp"
#include "signal_table.hpp"

namespace kv {

std::string Block::label() const
{
    return "block " + in_quotes(name()) + " (" + type() + ")";
}

namespace {

std::string plural(std::size_t n, const char *word) { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); }

// Elements of one input port as the model writes them: a list of sources,
// or one source for the whole port. A source is a number, "b.p[i]",
// "b.p[i:j]" (elements i to j-1) or "b.p" (the whole port).
std::vector<json> port_entries(const json &entry)
{
    if (entry.is_array()) return std::vector<json>(entry.begin(), entry.end());
    return {entry};
}

// A port or element number as written; one too large for any port reads as
// the largest index, which every range check then refuses.
std::size_t index_number(const std::string &digits)
{
    errno = 0;
    const unsigned long long v = std::strtoull(digits.c_str(), nullptr, 10);
    return (errno == ERANGE || v > std::numeric_limits<std::size_t>::max() - 1) ? std::numeric_limits<std::size_t>::max() - 1
                                                                                : static_cast<std::size_t>(v);
}

// A block sized by its wiring (memory, the signal blocks) takes at most
// this many elements on one input port.
constexpr std::size_t MAX_WIRED_WIDTH = 1000000;

// The parts of a reference "b", "b.p", "b.p[i]" or "b.p[i:j]"; false when
// it is none of these.
struct Ref {
    std::string block;
    bool has_port = false, has_elements = false;
    std::size_t port = 0, first = 0, end = 0;
};
bool parse_ref(const std::string &text, Ref &r)
{
    static const std::regex pattern(R"(^([A-Za-z_][A-Za-z0-9_]*)(?:\.([0-9]+))?(?:\[([0-9]+)(?::([0-9]+))?\])?$)");
    std::smatch m;
    if (!std::regex_match(text, m, pattern) || (m[3].matched && !m[2].matched)) return false;
    r.block = m[1];
    r.has_port = m[2].matched;
    if (r.has_port) r.port = index_number(m[2]);
    r.has_elements = m[3].matched;
    if (r.has_elements) {
        r.first = index_number(m[3]);
        r.end = m[4].matched ? index_number(m[4]) : r.first + 1;
    }
    return true;
}


// "b.name" with a name the block declares for an output element or port.
bool is_named_ref(const std::string &text, std::string &block, std::string &name)
{
    const auto dot = text.find('.');
    if (dot == std::string::npos) return false;
    block = text.substr(0, dot);
    name = text.substr(dot + 1);
    return is_identifier(block) && is_identifier(name);
}

// Reads a declared name into `r`; false when `ref` is not of the form
// "b.name". Throws ModelError for a name the block does not declare.
bool resolve_name(const Diagram &d, const std::string &ref, Ref &r, const std::string &where)
{
    std::string block, name;
    if (!is_named_ref(ref, block, name)) return false;
    const Block *b = d.find(block);
    if (!b) fail(where, "the signal " + in_quotes(ref) + " names no block of the model");
    const SignalTable *t = b->declared.get();
    const auto range = t ? t->find_output(name) : std::nullopt;
    if (!range) {
        std::string known;
        if (t)
            for (const auto &p : t->outputs) {
                for (const auto &e : p.elements) known += (known.empty() ? "" : ", ") + e.name;
                if (p.elements.size() != 1 || p.elements[0].name != p.name) known += (known.empty() ? "" : ", ") + p.name;
            }
        fail(where, "the signal " + in_quotes(ref) + ": " + b->label() +
                        (t ? " has no output named " + in_quotes(name) + " (its names: " + known + ")"
                           : " declares no signal names (refer to its outputs as " + block + ".port[element])"));
    }
    r.block = block;
    r.has_port = true;
    r.port = range->port;
    r.has_elements = !range->whole_port;
    r.first = range->first;
    r.end = range->end;
    return true;
}

} // namespace

Block *Diagram::find(const std::string &name) const
{
    for (const auto &b : blocks_)
        if (b->name() == name) return b.get();
    return nullptr;
}

std::vector<Signal> Diagram::expand(const std::string &ref, const std::string &where, bool port_required) const
{
    Ref r;
    if (resolve_name(*this, ref, r, where)) {
        // a declared name: the element or port it stands for
    } else if (!parse_ref(ref, r) || (port_required && !r.has_port)) {
        fail(where, "cannot read the signal " + in_quotes(ref) +
                        " (write block.name, block.port[element], block.port[first:end] or block.port, e.g. "
                        "\"valve.mass_flow\" or \"valve.0[0]\")");
    }
    Block *b = find(r.block);
    if (!b) fail(where, "the signal " + in_quotes(ref) + " names no block of the model");
    std::vector<std::size_t> ports;
    if (r.has_port) {
        const std::size_t p = r.port;
        if (p >= b->outputs_.size())
            fail(where, "the signal " + in_quotes(ref) + ": " + b->label() + " has " + plural(b->outputs_.size(), "output port") +
                            (b->outputs_.empty() ? "" : " (0 to " + std::to_string(b->outputs_.size() - 1) + ")"));
        ports.push_back(p);
    } else {
        for (std::size_t p = 0; p < b->outputs_.size(); ++p) ports.push_back(p);
    }
    std::vector<Signal> out;
    for (std::size_t p : ports) {
        const std::size_t width = b->outputs_[p].size();
        std::size_t first = 0, end = width;
        if (r.has_elements) {
            first = r.first;
            end = r.end;
            if (first >= width || end > width || end <= first)
                fail(where, "the signal " + in_quotes(ref) + ": output port " + std::to_string(p) + " of " + b->label() +
                                " has " + plural(width, "element") + " (0 to " + std::to_string(width - 1) + ")");
        }
        for (std::size_t e = first; e < end; ++e)
            out.push_back({b, p, e, b->name() + "." + std::to_string(p) + "[" + std::to_string(e) + "]"});
    }
    return out;
}

void Diagram::wire(Block &b, const BlockSpec &desc)
{
    const std::size_t nports = b.inputs.size();
    const json *inputs = desc.desc.contains("inputs") ? &desc.desc["inputs"] : nullptr;
    const std::size_t given = inputs ? inputs->size() : 0;
    if (given != nports) {
        std::string widths;
        for (const auto &p : b.inputs) widths += (widths.empty() ? "" : ", ") + std::to_string(p.width);
        fail(desc.where, b.label() + " has " + plural(nports, "input port") + (nports ? " (widths " + widths + ")" : "") +
                             "; the model wires " + std::to_string(given));
    }
    for (std::size_t p = 0; p < nports; ++p) {
        const std::string where = desc.where + ", input port " + std::to_string(p);
        std::vector<const double *> ptrs;
        const auto entries = port_entries((*inputs)[p]);
        for (std::size_t k = 0; k < entries.size(); ++k) {
            const json &e = entries[k];
            const std::string at = where + ", element " + std::to_string(ptrs.size());
            if (e.is_number()) {
                literals_.push_back(e.get<double>());
                ptrs.push_back(&literals_.back());
            } else if (e.is_string()) {
                for (const auto &s : expand(e.get<std::string>(), at, true)) {
                    ptrs.push_back(s.value());
                    sources_[index_.at(&b)].push_back({s.block, b.inputs[p].direct_feedthrough});
                }
            } else {
                fail(at, "an input element is a number or a signal such as \"valve.0[0]\"");
            }
        }
        if (ptrs.size() != b.inputs[p].width)
            fail(where, b.label() + " takes " + plural(b.inputs[p].width, "element") + " on input port " +
                            std::to_string(p) + "; the model wires " + std::to_string(ptrs.size()));
        b.inputs[p].signals = std::move(ptrs);
    }
}

Diagram::Diagram(const Model &model, PluginLoader &plugins, const SimClock &clock)
{
    // Create the blocks.
    for (const auto &desc : model.blocks) {
        if (desc.desc.contains("sfunction")) {
            const std::string sfun = desc.desc["sfunction"].get<std::string>();
            std::shared_ptr<Plugin> plugin;
            try {
                plugin = plugins.load(sfun);
            } catch (const ModelError &e) {
                fail(desc.where, e.what());
            }
            std::vector<MxPtr> params;
            if (desc.desc.contains("parameters")) {
                const json &ps = desc.desc["parameters"];
                for (std::size_t i = 0; i < ps.size(); ++i) {
                    try {
                        params.push_back(mx_from_json(ps[i], "parameter " + std::to_string(i)));
                    } catch (const std::invalid_argument &e) {
                        fail(desc.where, e.what());
                    }
                }
            }
            blocks_.push_back(std::make_unique<SFunctionBlock>(desc.name, clock, plugin, std::move(params), model.name));
            try {
                blocks_.back()->declared = plugin->signals();
            } catch (const ModelError &e) {
                fail(desc.where, e.what());
            }
        } else {
            blocks_.push_back(make_builtin(desc.desc["type"].get<std::string>(), desc.name, clock, desc.desc, desc.where, model.dir));
            blocks_.back()->declared = builtin_signal_table(blocks_.back()->type());
        }
    }
    sources_.assign(blocks_.size(), {});
    for (std::size_t i = 0; i < blocks_.size(); ++i) index_[blocks_[i].get()] = i;

    // Configure: blocks sized by their own declarations first, then the
    // blocks whose widths are the numbers of elements wired to them.
    for (std::size_t i = 0; i < blocks_.size(); ++i)
        if (!blocks_[i]->sized_by_wiring()) blocks_[i]->configure({});
    size_from_wiring(model);
    for (std::size_t i = 0; i < blocks_.size(); ++i)
        if (blocks_[i]->declared) {
            try {
                check_declared_ports(*blocks_[i]->declared, *blocks_[i]);
            } catch (const ModelError &e) {
                fail(model.blocks[i].where, e.what());
            }
        }

    for (std::size_t i = 0; i < blocks_.size(); ++i) wire(*blocks_[i], model.blocks[i]);
    sort();
}

void Diagram::size_from_wiring(const Model &model)
{
    // A block sized by its wiring (memory, the signal blocks) takes the
    // number of elements wired to each input port, and is configured as soon
    // as those are known. An element range of a block already configured is
    // checked against that block's port at once (expand); a range of a block
    // not yet sized counts as written, and is checked against that block's
    // output once every block is configured.
    struct Pending {
        Ref ref;
        std::string text, where;
    };
    const std::size_t n = blocks_.size();
    std::vector<bool> known(n, true);
    for (std::size_t i = 0; i < n; ++i) known[i] = !blocks_[i]->sized_by_wiring();
    std::vector<Pending> pending;
    for (bool progress = true; progress;) {
        progress = false;
        for (std::size_t i = 0; i < n; ++i) {
            if (known[i]) continue;
            const BlockSpec &desc = model.blocks[i];
            std::vector<Pending> mine;
            std::vector<std::size_t> widths;
            bool ready = true;
            const std::size_t ports = desc.desc.contains("inputs") ? desc.desc["inputs"].size() : 0;
            for (std::size_t p = 0; p < ports && ready; ++p) {
                const std::string where = desc.where + ", input port " + std::to_string(p);
                const auto entries = port_entries(desc.desc["inputs"][p]);
                std::size_t w = 0;
                const auto add = [&](std::size_t count) {
                    w = count > MAX_WIRED_WIDTH || w + count > MAX_WIRED_WIDTH ? MAX_WIRED_WIDTH + 1 : w + count;
                };
                for (std::size_t k = 0; k < entries.size() && ready; ++k) {
                    const json &e = entries[k];
                    if (!e.is_string()) {
                        add(1);
                        continue;
                    }
                    const std::string text = e.get<std::string>();
                    const std::string at = where + ", element " + std::to_string(w);
                    Ref ref;
                    Block *src = resolve_name(*this, text, ref, at) || parse_ref(text, ref) ? find(ref.block) : nullptr;
                    if (!src || known[index_.at(src)]) {
                        add(expand(text, at, true).size()); // checked against the source, or reported
                        continue;
                    }
                    if (!ref.has_port) {
                        expand(text, at, true); // reported: a port is required
                    }
                    if (ref.has_elements) {
                        add(ref.end > ref.first ? ref.end - ref.first : 0); // a bad range is reported below
                    } else {
                        ready = false; // a whole port of a block not sized yet
                        break;
                    }
                    mine.push_back({ref, text, at});
                }
                if (w > MAX_WIRED_WIDTH)
                    fail(desc.where, "a " + blocks_[i]->type() + " block holds at most " + std::to_string(MAX_WIRED_WIDTH) +
                                         " elements; the model wires more to it");
                widths.push_back(w);
            }
            if (!ready) continue;
            blocks_[i]->configure(widths);
            known[i] = true;
            pending.insert(pending.end(), mine.begin(), mine.end());
            progress = true;
        }
    }
    for (std::size_t i = 0; i < n; ++i)
        if (!known[i])
            fail(model.blocks[i].where, "blocks sized by their wiring (memory and signal blocks) that feed one another's "
                                        "whole ports must name their input elements (\"b.0[0]\" or \"b.0[0:3]\")");
    for (const Pending &p : pending) expand(p.text, p.where, true);
}

void Diagram::sort()
{
    const std::size_t n = blocks_.size();
    std::vector<std::set<std::size_t>> deps(n); // direct-feedthrough sources
    for (std::size_t i = 0; i < n; ++i)
        for (const auto &[src, feedthrough] : sources_[i])
            if (feedthrough) deps[i].insert(index_.at(src));

    // Kahn's algorithm, taking ready blocks in model order.
    std::vector<std::size_t> pending(n);
    std::vector<std::vector<std::size_t>> users(n);
    for (std::size_t i = 0; i < n; ++i) {
        pending[i] = deps[i].size();
        for (std::size_t d : deps[i]) users[d].push_back(i);
    }
    std::set<std::size_t> ready;
    for (std::size_t i = 0; i < n; ++i)
        if (pending[i] == 0) ready.insert(i);
    while (!ready.empty()) {
        const std::size_t i = *ready.begin();
        ready.erase(ready.begin());
        order_.push_back(blocks_[i].get());
        for (std::size_t u : users[i])
            if (--pending[u] == 0) ready.insert(u);
    }
    if (order_.size() == n) return;

    // A loop: report one strongly connected component of the rest.
    std::vector<int> idx(n, -1), low(n, 0);
    std::vector<bool> on(n, false);
    std::vector<std::size_t> stack;
    std::vector<std::vector<std::size_t>> loops;
    int counter = 0;
    // Tarjan's algorithm without recursion (a model may chain many blocks).
    std::vector<std::vector<std::size_t>> succ(n);
    for (std::size_t v = 0; v < n; ++v) succ[v].assign(deps[v].begin(), deps[v].end());
    const auto visit = [&](std::size_t root) {
        std::vector<std::pair<std::size_t, std::size_t>> frames{{root, 0}}; // (block, next successor)
        idx[root] = low[root] = counter++;
        stack.push_back(root);
        on[root] = true;
        while (!frames.empty()) {
            auto &[v, next] = frames.back();
            if (next < succ[v].size()) {
                const std::size_t w = succ[v][next++];
                if (idx[w] < 0) {
                    idx[w] = low[w] = counter++;
                    stack.push_back(w);
                    on[w] = true;
                    frames.push_back({w, 0});
                } else if (on[w]) {
                    low[v] = std::min(low[v], idx[w]);
                }
                continue;
            }
            const std::size_t done = v;
            frames.pop_back();
            if (!frames.empty()) low[frames.back().first] = std::min(low[frames.back().first], low[done]);
            if (low[done] == idx[done]) {
                std::vector<std::size_t> comp;
                std::size_t w;
                do {
                    w = stack.back();
                    stack.pop_back();
                    on[w] = false;
                    comp.push_back(w);
                } while (w != done);
                if (comp.size() > 1 || deps[done].count(done)) loops.push_back(comp);
            }
        }
    };
    for (std::size_t i = 0; i < n; ++i)
        if (pending[i] > 0 && idx[i] < 0) visit(i);
    std::vector<std::size_t> loop = loops.empty() ? std::vector<std::size_t>{} : loops.front();
    std::sort(loop.begin(), loop.end());
    std::string names;
    for (std::size_t i : loop) names += (names.empty() ? "" : ", ") + in_quotes(blocks_[i]->name());
    throw ModelError("algebraic loop: the blocks " + names +
                     " feed one another through direct-feedthrough inputs; break the loop with a memory block");
}

std::vector<Block *> Diagram::upstream_of(const std::vector<Block *> &targets) const
{
    // A target reads all of its inputs (its derivatives may use any of
    // them); any other block's output depends on its direct-feedthrough
    // inputs only. A memory block's output is held between major steps.
    std::set<const Block *> wanted;
    std::vector<std::pair<const Block *, bool>> todo;
    for (Block *t : targets) todo.push_back({t, true});
    while (!todo.empty()) {
        auto [b, is_target] = todo.back();
        todo.pop_back();
        if (!wanted.insert(b).second && !is_target) continue;
        for (const auto &[src, feedthrough] : sources_[index_.at(b)]) {
            if (!(feedthrough || is_target) || src->delays_signal() || wanted.count(src)) continue;
            todo.push_back({src, false});
        }
    }
    std::vector<Block *> out;
    for (Block *b : order_)
        if (wanted.count(b)) out.push_back(b);
    return out;
}

std::vector<Signal> Diagram::recorded(const Model &model) const
{
    std::vector<Signal> out;
    if (!model.record) {
        for (const auto &b : blocks_)
            for (auto &s : expand(b->name(), model.path, false)) out.push_back(s);
        return out;
    }
    for (const auto &r : *model.record)
        for (auto &s : expand(r, model.path + ": record", false)) out.push_back(s);
    return out;
}

} // namespace kv
